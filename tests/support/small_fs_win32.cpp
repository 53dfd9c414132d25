// No small file system can be mounted from a Windows test program; the tests
// that fill one skip.
#include "support/small_fs.hpp"

namespace qz::test {

SmallFileSystem::SmallFileSystem(std::size_t) : failure_("no small file system to mount on Windows") {}

SmallFileSystem::~SmallFileSystem() = default;

}  // namespace qz::test
