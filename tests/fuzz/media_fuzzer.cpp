// libFuzzer target for the reader of media files: any bytes must end in
// facts, records or an error text, never in a crash, a hang or memory
// beyond what the bytes themselves hold.
#include "dicom/media_files.hpp"

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)qz::dicom::read_header_bytes(bytes);
    (void)qz::dicom::read_dicomdir_bytes(bytes);
    return 0;
}
