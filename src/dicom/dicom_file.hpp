// DICOM files as the storage sender reads them: every byte is read once
// through the DICOM parser, with bounded memory, before any of it is sent.
// A small file is then read again whole at its turn, parsed and checked in
// memory, and sent from that reading. Of a larger one, what is sent is read
// again from the file and checked against the first reading before the last
// of it goes out. A file with "DICM" at its very start (no preamble) reads
// like one with.
#pragma once

#include "dicom/association.hpp"
#include "platform/digest.hpp"
#include "platform/file.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

class DcmFileFormat;

namespace qz::dicom {

// A value the parser left on disk (one larger than it keeps in memory),
// with the digest of its bytes.
struct Region {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t length = 0;
    platform::Digest digest{};
};

// What the first reading of a file saw, for checking a later one: a digest
// of each value left on disk and one of every other byte, in file order.
// Either reading order (the whole file from the start, or the parser's
// reading with the large values loaded later) can be checked against it.
struct Fingerprint {
    platform::Digest rest{};
    std::vector<Region> regions;  // in file order
};

struct FileFacts {
    std::string sop_class;        // (0002,0002), trailing NULs removed
    std::string sop_instance;     // (0002,0003)
    std::string transfer_syntax;  // (0002,0010)
    std::uint64_t data_set_offset = 0;  // where the data set starts in the file
    std::uint64_t file_size = 0;
    // Small enough to be read whole again at its turn and sent from memory
    // (read_held_data_set), so its first reading took no fingerprint: the
    // file it was (its identity and modification time) stands in for one.
    // Not for the streaming functions below, which find such a file changed.
    bool held = false;
    platform::FileId id;
    platform::FileTime modified;
    Fingerprint fingerprint;
};

// Files up to this size are held: read whole into memory at their turn and
// sent from there, never hashed.
inline constexpr std::uint64_t kHeldFileLimit = std::uint64_t{4} << 20;

// How a streamed data set ended early, beyond a plain read error.
enum class StreamEnd {
    none,
    changed,  // the file no longer holds what its first reading saw
    stopped,  // the job's stop request
};

// A data set read from its file while it is sent. The read that delivers
// its last bytes succeeds only once everything read has been checked
// against the first reading; a change fails it (StreamEnd::changed), and so
// does a stop request seen between two reads, once the first has been made.
class StreamedDataSet : public DataSource {
public:
    [[nodiscard]] virtual StreamEnd ended() const = 0;
};

// Where the data set starts in a file's first bytes: after the preamble (if
// any), "DICM" and the file meta information group.
[[nodiscard]] std::expected<std::uint64_t, std::string> data_set_start(std::span<const std::uint8_t> file);

// Reads the whole file through the parser (values above 64 KiB are read and
// discarded, not kept); a file up to kHeldFileLimit (but a JPEG 2000 image,
// which is decoded from the file frame by frame) is held. Fails with the OS
// error text, "not a DICOM file (no DICM marker)", a missing meta value, or
// the parser's text for a damaged or cut-short file.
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

// The data set of an inspected file as stored, streamed from the file
// (its meta information read and checked first). Fails before any byte is
// sent with the OS error text or "the file changed after it was read" when
// its size differs. A deflated data set of odd length gets one NUL byte.
[[nodiscard]] std::expected<std::unique_ptr<StreamedDataSet>, std::string> stream_data_set(
    const std::string& path, const FileFacts& facts, std::stop_token stop = {});

// The data set of a held file as stored: the file read whole into memory,
// parsed there and sent from there. Fails with the OS error text, the
// parser's text for a damaged or cut-short file, or "the file changed after
// it was read" when it is another file now, was written since, or its size
// or meta information is no longer what the inspection found.
[[nodiscard]] std::expected<std::unique_ptr<DataSource>, std::string> read_held_data_set(const std::string& path,
                                                                                       const FileFacts& facts);

// Whether converting from `from` to `to` can be streamed: between the
// uncompressed syntaxes (little endian explicit or implicit, big endian
// explicit) to a little endian one.
[[nodiscard]] bool streams_conversion(const std::string& from, const std::string& to);

// The data set of an inspected file written in the uncompressed syntax
// `syntax` while it is sent: parsed again (every byte but the large values
// checked against the first reading before this returns), the large values
// read from the file as they are written and each checked before its last
// bytes are handed on. Nothing when the data set cannot be converted this
// way (a value of odd length: it is padded in memory instead); fails with
// the texts of stream_data_set and the parser's.
[[nodiscard]] std::expected<std::unique_ptr<StreamedDataSet>, std::string> stream_converted_data_set(
    const std::string& path, const FileFacts& facts, const std::string& syntax, std::stop_token stop = {});

// What a parse shares with the loads of the values it left on disk.
struct ReadCheck;

// A file of an inspected file parsed again: every byte but the large values
// checked against the first reading; the large values stay on disk and are
// checked when loaded (a loaded value that differs fails its load, and
// `changed` turns true).
struct CheckedParse {
    std::unique_ptr<DcmFileFormat> file;
    std::shared_ptr<ReadCheck> check;
    [[nodiscard]] bool changed() const;
};

// Fails with the texts of stream_data_set and the parser's.
[[nodiscard]] std::expected<CheckedParse, std::string> parse_checked(const std::string& path, const FileFacts& facts);

// A file the program wrote for itself (a converted data set, say), to be
// sent like one it inspected: its facts are those it was written with.
struct WorkFile {
    platform::File file;
    FileFacts facts;  // data_set_offset 0: the file is the data set
};

// The data set of a work file, streamed and checked like stream_data_set.
[[nodiscard]] std::expected<std::unique_ptr<StreamedDataSet>, std::string> stream_work_file(
    const WorkFile& work, std::stop_token stop = {});

}  // namespace qz::dicom
