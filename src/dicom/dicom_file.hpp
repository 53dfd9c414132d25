// DICOM files as the storage sender reads them: every byte is read once
// through the DICOM parser, with bounded memory, before any of it is sent;
// a file with "DICM" at its very start (no preamble) reads like one with.
#pragma once

#include "dicom/association.hpp"
#include "platform/file.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

class DcmFileFormat;

namespace qz::dicom {

struct FileFacts {
    std::string sop_class;        // (0002,0002), trailing NULs removed
    std::string sop_instance;     // (0002,0003)
    std::string transfer_syntax;  // (0002,0010)
    std::uint64_t data_set_offset = 0;  // where the data set starts in the file
    std::uint64_t file_size = 0;
};

// Where the data set starts in a file's first bytes: after the preamble (if
// any), "DICM" and the file meta information group.
[[nodiscard]] std::expected<std::uint64_t, std::string> data_set_start(std::span<const std::uint8_t> file);

// Reads the whole file through the parser (values above 64 KiB are read and
// discarded, not kept). Fails with the OS error text, "not a DICOM file (no
// DICM marker)", a missing meta value, or the parser's text for a damaged or
// cut-short file.
[[nodiscard]] std::expected<FileFacts, std::string> inspect_dicom_file(const std::string& path);

// The whole file parsed into memory, for converting its data set.
[[nodiscard]] std::expected<std::unique_ptr<DcmFileFormat>, std::string> load_dicom_file(const std::string& path);

// The data set bytes of an inspected file, read as they are sent. Fails when
// the file no longer holds them (changed or cut since it was inspected).
class FileDataSetSource final : public DataSource {
public:
    FileDataSetSource(std::string path, const FileFacts& facts);
    ~FileDataSetSource() override;
    FileDataSetSource(const FileDataSetSource&) = delete;
    FileDataSetSource& operator=(const FileDataSetSource&) = delete;

    // Why the file cannot be sent any more (gone, or changed in size since
    // it was inspected); empty when it can. Checked before anything is sent.
    [[nodiscard]] const std::string& error() const { return open_error_; }
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    [[nodiscard]] std::expected<void, std::string> read(std::span<std::uint8_t> out) override;

private:
    std::string path_;
    platform::File file_;
    std::string open_error_;
    std::uint64_t offset_;
    std::uint64_t stored_;  // data set bytes in the file
    std::uint64_t size_;    // bytes sent
    std::uint64_t done_ = 0;
};

}  // namespace qz::dicom
