#include "portal/headless.hpp"

namespace qz::portal {

int run_headless(const HeadlessRequest&, std::ostream&, std::ostream& err) {
    // The portal client is not part of this build yet; say so rather than
    // pretend that a token was made.
    err << "Error: headless mode is not available in this build.\n";
    return 1;
}

}  // namespace qz::portal
