// What files/ asks of a DICOM reader: the media scan and the extraction
// list and pick DICOM files; what a DICOMDIR references and what a file's
// header says is read by dicom/ and handed in by the caller, as plain data.
#pragma once

#include "common/media_facts.hpp"
#include "platform/file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qz::files {

struct DicomReaders {
    // The records of a DICOMDIR that reference a file, in stored order, or
    // the reader's text.
    std::function<std::expected<std::vector<common::DirectoryRecord>, std::string>(const std::filesystem::path&)>
        directory;
    // What the start of an open DICOM file of the given size holds; `first`
    // is its first bytes, read already.
    std::function<common::FileHeader(const platform::File& file, std::uint64_t size,
                                     std::span<const std::uint8_t> first)>
        header;
};

}  // namespace qz::files
