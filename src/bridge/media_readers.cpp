/*
 * Hands files/ a reader table whose DICOMDIR and file-header entries forward to dicom/.
 */
#include "bridge/media_readers.hpp"

#include "dicom/media_files.hpp"

namespace qz::bridge {

const files::DicomReaders& media_readers() {
    // This is a function-local static, built on the first call, so every later call returns the
    // same table.
    static const files::DicomReaders readers{
        .directory = [](const std::filesystem::path& path) { return dicom::read_dicomdir(path); },
        .header = [](const platform::File& file, std::uint64_t size, std::span<const std::uint8_t> first) {
            return dicom::read_file_header(file, size, first);
        },
    };
    return readers;
}

}  // namespace qz::bridge
