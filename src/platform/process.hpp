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

}  // namespace qz::platform
