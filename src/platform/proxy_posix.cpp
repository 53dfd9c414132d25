#include "platform/proxy.hpp"

namespace qz::platform {

// The environment variables are the settings here; libcurl reads them itself.
std::optional<std::string> system_proxy_for(std::string_view) { return std::nullopt; }

}  // namespace qz::platform
