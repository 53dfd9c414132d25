// The command line and the choice between headless and window mode.
#pragma once

#include "bridge/launch_args.hpp"
#include "portal/headless.hpp"

#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qz::app {

inline constexpr const char* kProgramName = "quillmar-zuvezo";
inline constexpr const char* kDescription = "Dezaduruzivurar Odadidi";
inline constexpr const char* kCommandLineVersion = "0.1.0";
inline constexpr const char* kDefaultPortalUrl = "http://localhost:8080";

struct Args {
    std::optional<std::vector<std::string>> studyuid;
    bool gui = false;
    std::optional<std::string> email;
    std::optional<std::string> password;
    bool password_stdin = false;  // the password is the first line of standard input
    std::string url = kDefaultPortalUrl;
};

// The parsed arguments, or the exit code when parsing already ended the
// program (help and version: 0, after writing to `out`; a parse error: 2,
// after writing the error and a usage line to `err`).
[[nodiscard]] std::variant<Args, int> parse_command_line(std::span<const std::string> args,
                                                         std::ostream& out, std::ostream& err);

struct Modes {
    std::function<int(const portal::HeadlessRequest&)> headless;
    std::function<int(const bridge::LaunchArgs&)> window;
};

// Parses `args` (without the program path), picks the mode and returns the
// process exit code. `in` is read only for --password-stdin.
[[nodiscard]] int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                      const Modes& modes, std::istream& in = std::cin);

}  // namespace qz::app
