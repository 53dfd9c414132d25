// What the settings and argument fuzzers do with one input. The regular tests
// do the same with the inputs kept in tests/fixtures/settings-fuzz and
// tests/fixtures/args-fuzz.
#pragma once

#include <string>
#include <string_view>

namespace qz::fuzz {

// Loads the text as the settings file. What loads must save and load back to
// the same record; answers the broken promise, or "" when it held.
[[nodiscard]] std::string settings_round_trip(std::string_view text);

// Decodes the text as the argument object of every command (with handlers
// that only hand their arguments back) and as a whole message from the page.
void decode_arguments(std::string_view text);

}  // namespace qz::fuzz
