// The program's own start: its arguments and its standard streams, as this
// platform hands them over.
#pragma once

#include <string>
#include <vector>

namespace qz::platform {

// The program's arguments, its own name left out, as UTF-8. On Windows they
// come from the wide command line: argv holds them in the ANSI code page,
// where most characters beyond ASCII are lost.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// Standard output and standard error pass bytes unchanged. On Windows the C
// runtime would otherwise write every "\n" as "\r\n"; on Linux nothing
// changes.
void use_binary_standard_output();

// A standard stream the program was started without (closed by its caller)
// is given a handle that refuses every transfer: no file or socket opened
// later takes its number, so nothing meant for standard output lands in a
// connection, and writing to it fails as it should. Nothing changes on
// Windows, where handles are not reused that way.
void hold_closed_standard_streams();

// A write to a pipe whose reader has gone (a script's `| head`) fails with
// "Broken pipe" instead of ending the program without a word, so that the
// failure can be reported and the exit code is the program's own. Sockets
// are unaffected: they send without the signal already. Nothing changes on
// Windows, which has no such signal.
void fail_writes_to_broken_pipes();

}  // namespace qz::platform
