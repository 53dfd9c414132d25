// libFuzzer target for the command bridge's argument decoding: any text, as
// the argument object of every command or as a message from the page, must
// end in decoded arguments or an error text, never in a crash.
#include "json_inputs.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qz::fuzz::decode_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
