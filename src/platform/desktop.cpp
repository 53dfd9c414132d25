#include "platform/desktop.hpp"

#include "platform/paths.hpp"

namespace qz::platform {

std::vector<std::string> app_browser_args(const AppWindow& window) {
    return {
        "--app=" + window.url,
        // Its own profile makes the browser a process of its own, which ends
        // when the window closes.
        "--user-data-dir=" + utf8_from_path(window.profile),
        "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
        "--no-first-run",
        "--no-default-browser-check",
        // Nothing keeps this profile's process running in the background once
        // its last window has closed.
        "--disable-background-mode",
    };
}

}  // namespace qz::platform
