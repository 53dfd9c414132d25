#include "app/window.hpp"

#include <iostream>

namespace qz::app {

int run_window(const bridge::LaunchArgs&) {
    // The window shell is not part of this build yet.
    std::cerr << "Error: no window is available in this build.\n";
    return 1;
}

}  // namespace qz::app
