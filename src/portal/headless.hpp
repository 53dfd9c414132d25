// Window-less mode for scripts: sign in to the portal and print a share token.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qz::portal {

struct HeadlessRequest {
    std::vector<std::string> studyuids;  // never empty
    std::string email;
    std::string password;
    std::string url;  // as given; may end in "/"
};

// Runs the share-token flow, writes its result or error and returns the
// process exit code.
[[nodiscard]] int run_headless(const HeadlessRequest& request, std::ostream& out,
                               std::ostream& err);

}  // namespace qz::portal
