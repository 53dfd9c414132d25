// The program built without the window: the command line and headless mode
// work, window mode ends at once.
#include "app/window.hpp"

#include <iostream>

namespace qz::app {

int run_window(const bridge::LaunchArgs&) {
    std::cerr << "fatal: cannot open the window: this build has no window\n";
    return 1;
}

}  // namespace qz::app
