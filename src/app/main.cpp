// Program entry: command line, then headless mode or the window.
#include "app/command_line.hpp"
#include "app/window.hpp"
#include "platform/process.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    qz::platform::hold_closed_standard_streams();
    qz::platform::fail_writes_to_broken_pipes();
    qz::platform::use_binary_standard_output();
    const std::vector<std::string> args = qz::platform::program_arguments(argc, argv);
    // run picks one of these two modes; headless mode writes to the real standard streams.
    const qz::app::Modes modes{
        .headless = [](const qz::portal::HeadlessRequest& r) {
            return qz::portal::run_headless(r, std::cout, std::cerr);
        },
        .window = [](const qz::bridge::LaunchArgs& l) { return qz::app::run_window(l); },
    };
    const int code = qz::app::run(args, std::cout, std::cerr, modes);
    // Flushing before main returns makes every buffered line reach standard output before the exit
    // code is taken.
    std::cout.flush();
    return code;
}
