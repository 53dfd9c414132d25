// The command table: every command the page can invoke, its arguments in
// decoding order, its mode and its handler.
#pragma once

#include "bridge/dispatcher.hpp"
#include "bridge/launch_args.hpp"

#include <vector>

namespace qz::bridge {

[[nodiscard]] std::vector<Command> command_table(const LaunchArgs& launch_args);

// The dispatcher of the running program, on the process-wide pool.
[[nodiscard]] Dispatcher make_dispatcher(const LaunchArgs& launch_args);

}  // namespace qz::bridge
