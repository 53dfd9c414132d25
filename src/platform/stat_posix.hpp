// File facts from a POSIX stat record, shared by the POSIX file and folder code.
#pragma once

#include "platform/file.hpp"

#include <sys/stat.h>

namespace qz::platform::detail {

[[nodiscard]] FileKind kind_of(mode_t mode);
[[nodiscard]] FileInfo info_of(const struct stat& s);
// The open(2) flags for `options`.
[[nodiscard]] int open_flags(const OpenOptions& options);

}  // namespace qz::platform::detail
