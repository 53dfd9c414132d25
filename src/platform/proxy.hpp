// The proxy the user's system settings name for a URL, for when no proxy
// environment variable decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::platform {

// The proxy for `url` as libcurl takes it ("host:port", with a scheme when
// the settings give one), an empty text for a direct connection, or nothing
// when the system has no settings of its own (libcurl then looks at the
// environment as always). On Windows the user's Internet settings: a fixed
// proxy with its bypass list, or the answer of automatic detection or a
// configuration script. Elsewhere always nothing.
[[nodiscard]] std::optional<std::string> system_proxy_for(std::string_view url);

}  // namespace qz::platform
