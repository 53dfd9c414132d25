// A test program built for Windows runs under Wine on the test machine and
// cannot start that machine's own programs (7-Zip, Python) as peers: every
// attempt fails loudly. The tests that need them run in the Linux build.
#include "support/process.hpp"

#include <stdexcept>

namespace qz::test {

ProcessResult run_process(const std::string& program, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
    throw std::runtime_error("cannot start " + program + " from a Windows test program");
}

}  // namespace qz::test
