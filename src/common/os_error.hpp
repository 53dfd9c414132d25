// Operating-system error texts in the one-line form the page shows.
#pragma once

#include "platform/error.hpp"

#include <string>
#include <system_error>

namespace qz {

// "{description} (os error {code})", the platform's description of an error code.
[[nodiscard]] inline std::string os_error_text(int code) {
    return platform::os_error_text(code);
}

[[nodiscard]] inline std::string os_error_text(const std::error_code& ec) {
    return platform::os_error_text(ec.value());
}

}  // namespace qz
