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

// Whether two inspected files hold the same data set, byte for byte (their
// meta information may differ); false also when either cannot be read.
[[nodiscard]] bool same_data_set(const std::string& a, const FileFacts& a_facts, const std::string& b,
                                 const FileFacts& b_facts);

// A whole DICOM file (a DICOMDIR, say) parsed through the same guarded
// parser; values above 4 KiB stay on disk until asked for, and a file without
// the DICM marker is read as a bare data set. Fails with the OS error text or
// the parser's text for a damaged, cut-short or too deeply nested file.
[[nodiscard]] std::expected<std::unique_ptr<DcmFileFormat>, std::string> parse_dicom_file(const std::string& path);

// The whole file of an inspected file parsed into memory, for converting its
// data set: read again completely and checked against what the inspection
// found, as read_data_set does; fails with the same texts.
[[nodiscard]] std::expected<std::unique_ptr<DcmFileFormat>, std::string> load_dicom_file(const std::string& path,
                                                                                        const FileFacts& facts);

// The data set of an inspected file, ready to send: the whole file is read
// again into memory (once: the file's size, no second copy), checked through
// the parser against what the inspection found, and the data set goes out
// from these very bytes, whatever happens to the file meanwhile. Fails with
// the OS error text, "the file changed after it was read", the parser's text,
// or "not enough memory to read the file".
[[nodiscard]] std::expected<std::unique_ptr<DataSource>, std::string> read_data_set(const std::string& path,
                                                                                  const FileFacts& facts);

}  // namespace qz::dicom
