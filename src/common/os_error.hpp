// Operating-system error texts in the one-line form the page shows.
#pragma once

#include <string>
#include <system_error>

namespace qz {

// "{description} (os error {code})", the platform's description of an errno value.
[[nodiscard]] std::string os_error_text(int code);

[[nodiscard]] inline std::string os_error_text(const std::error_code& ec) {
    return os_error_text(ec.value());
}

}  // namespace qz
