// The window shell: the one window, its web view and the page services.
#pragma once

#include "bridge/launch_args.hpp"

namespace qz::app {

// Creates the main window, installs the command dispatcher and runs the
// event loop; returns the process exit code when the window closes.
[[nodiscard]] int run_window(const bridge::LaunchArgs& launch_args);

}  // namespace qz::app
