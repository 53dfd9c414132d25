#include "dicom/dicom_file.hpp"

#include "dicom/dcmtk_setup.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "dicom/uids.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace qz::dicom {
namespace {

constexpr std::uint64_t kPreamble = 128;
// Values larger than this are read and discarded while a file is inspected,
// so inspecting a 1 GB file needs no more memory than a small one.
constexpr Uint32 kInspectReadLength = 64 * 1024;
// Bytes read from the file at once.
constexpr std::size_t kReadBlock = 256 * 1024;
// The file meta information must lie within this many bytes.
constexpr std::size_t kMetaLimit = 1024 * 1024;

const char* const kNoMarker = "not a DICOM file (no DICM marker)";
const char* const kChanged = "the file changed while it was read";

std::string strip_nul(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Reads `size` bytes at `at`; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_at(const platform::File& file, std::uint8_t* out, std::size_t size,
                                                std::uint64_t at) {
    auto got = file.read_at({out, size}, at);
    if (!got) return std::unexpected(got.error().text());
    return *got;
}

// A regular file open for reading, closed with its owner.
class OpenFile {
public:
    // Non-blocking, so that a FIFO given as a file does not wait for a writer.
    explicit OpenFile(const std::string& path) {
        auto opened = platform::File::open(platform::path_from_utf8(path), {.non_blocking = true});
        if (!opened) {
            error_ = opened.error().text();
            return;
        }
        file_ = std::move(*opened);
        const auto info = file_.info();
        if (!info) {
            error_ = info.error().text();
        } else if (info->kind == platform::FileKind::directory) {
            error_ = platform::OsError::is_a_directory().text();
        } else if (info->kind != platform::FileKind::regular) {
            error_ = "not a regular file";
        } else {
            size_ = info->size;
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    [[nodiscard]] const platform::File& file() const { return file_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::string& error() const { return error_; }

    // 128 when the file starts with "DICM" instead of a preamble (so that it
    // reads as if it had one), 0 when "DICM" follows a preamble; nothing for
    // a file without the marker.
    [[nodiscard]] std::expected<std::uint64_t, std::string> missing_preamble() const {
        std::uint8_t head[kPreamble + 4];
        auto got = read_at(file_, head, sizeof head, 0);
        if (!got) return std::unexpected(got.error());
        if (*got >= sizeof head && std::memcmp(head + kPreamble, "DICM", 4) == 0) return 0;
        if (*got >= 4 && std::memcmp(head, "DICM", 4) == 0) return kPreamble;
        return std::unexpected(std::string(kNoMarker));
    }

private:
    platform::File file_;
    std::uint64_t size_ = 0;
    std::string error_;
};

// The parser's view of a file: a preamble of zeros where the file has none,
// then the file. Every byte passes through `transfer`, skipped ones too, so
// a parse that succeeds has read the whole file.
class FileProducer final : public DcmProducer {
public:
    FileProducer(const OpenFile& file, std::uint64_t prefix)
        : file_(file), prefix_(prefix), size_(prefix + file.size()), buffer_(kReadBlock) {}

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }
    OFBool eos() override { return pos_ >= size_; }
    offile_off_t avail() override { return static_cast<offile_off_t>(size_ - pos_); }
    offile_off_t read(void* buf, offile_off_t length) override {
        return transfer(static_cast<std::uint8_t*>(buf), length);
    }
    offile_off_t skip(offile_off_t length) override { return transfer(nullptr, length); }
    void putback(offile_off_t count) override {
        if (static_cast<std::uint64_t>(count) > pos_) {
            fail("cannot step back before the start of the file");
        } else {
            pos_ -= static_cast<std::uint64_t>(count);
        }
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        status_ = EC_InvalidStream;
    }

    offile_off_t transfer(std::uint8_t* out, offile_off_t wanted) {
        if (wanted <= 0 || !good()) return 0;
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), size_ - pos_);
        std::uint64_t done = 0;
        while (done < length && good()) {
            std::uint64_t n = 0;
            if (pos_ < prefix_) {
                n = std::min(prefix_ - pos_, length - done);
                if (out) std::memset(out + done, 0, static_cast<std::size_t>(n));
            } else {
                const std::uint64_t at = pos_ - prefix_;
                if (at < buffer_start_ || at >= buffer_start_ + buffer_length_) {
                    if (!refill(at)) break;
                }
                n = std::min(buffer_start_ + buffer_length_ - at, length - done);
                if (out) std::memcpy(out + done, buffer_.data() + (at - buffer_start_), static_cast<std::size_t>(n));
            }
            pos_ += n;
            done += n;
        }
        return static_cast<offile_off_t>(done);
    }

    bool refill(std::uint64_t at) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), file_.size() - at));
        auto got = read_at(file_.file(), buffer_.data(), wanted, at);
        if (!got) {
            fail(got.error());
            return false;
        }
        if (*got < wanted || *got == 0) {
            fail(kChanged);
            return false;
        }
        buffer_start_ = at;
        buffer_length_ = *got;
        return true;
    }

    const OpenFile& file_;
    std::uint64_t prefix_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_length_ = 0;
    OFCondition status_ = EC_Normal;
    std::string error_;
};

// A parser input stream over FileProducer. Values the parser leaves on disk
// are loaded later through a factory that opens the file again.
class FileInputStream final : public DcmInputStream {
public:
    FileInputStream(std::string path, std::uint64_t prefix)
        : DcmInputStream(&producer_), path_(std::move(path)), file_(path_), prefix_(prefix), producer_(file_, prefix) {}

    DcmInputStreamFactory* newFactory() const override;
    [[nodiscard]] const std::string& error() const { return producer_.error(); }

private:
    std::string path_;
    OpenFile file_;
    std::uint64_t prefix_;
    FileProducer producer_;
};

class FileInputStreamFactory final : public DcmInputFileStreamFactory {
public:
    FileInputStreamFactory(std::string path, std::uint64_t prefix, offile_off_t offset)
        : DcmInputFileStreamFactory(OFFilename(path.c_str()), offset), path_(std::move(path)), prefix_(prefix) {}
    DcmInputStream* create() const override {
        auto* stream = new FileInputStream(path_, prefix_);
        stream->skip(getOffset());
        return stream;
    }
    DcmInputStreamFactory* clone() const override { return new FileInputStreamFactory(path_, prefix_, getOffset()); }

private:
    std::string path_;
    std::uint64_t prefix_;
};

DcmInputStreamFactory* FileInputStream::newFactory() const {
    return new FileInputStreamFactory(path_, prefix_, tell());
}

// Parses the whole file; values above `max_read_length` stay on disk.
std::expected<std::unique_ptr<DcmFileFormat>, std::string> parse(const std::string& path, Uint32 max_read_length,
                                                                 std::uint64_t* data_set_offset = nullptr,
                                                                 std::uint64_t* file_size = nullptr) {
    OpenFile file(path);
    if (!file.error().empty()) return std::unexpected(file.error());
    auto prefix = file.missing_preamble();
    if (!prefix) return std::unexpected(prefix.error());
    if (file_size) *file_size = file.size();
    if (data_set_offset) {
        std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kMetaLimit)));
        auto got = read_at(file.file(), head.data(), head.size(), 0);
        if (!got) return std::unexpected(got.error());
        head.resize(*got);
        auto offset = data_set_start(head);
        if (!offset) return std::unexpected(offset.error());
        *data_set_offset = *offset;
    }
    setup_dcmtk();
    (void)take_dcmtk_error();
    FileInputStream stream(path, *prefix);
    if (!stream.error().empty()) return std::unexpected(stream.error());
    auto parsed = std::make_unique<DcmFileFormat>();
    parsed->transferInit();
    const OFCondition read = parsed->read(stream, EXS_Unknown, EGL_noChange, max_read_length);
    parsed->transferEnd();
    if (!stream.error().empty()) return std::unexpected(stream.error());
    if (read.bad()) {
        const std::string logged = take_dcmtk_error();
        return std::unexpected("damaged DICOM file: " + (logged.empty() ? std::string(read.text()) : logged));
    }
    if (!stream.eos()) return std::unexpected(std::string("damaged DICOM file: data after the end of the data set"));
    return parsed;
}

}  // namespace

std::expected<std::uint64_t, std::string> data_set_start(std::span<const std::uint8_t> file) {
    std::size_t pos = 0;
    if (file.size() >= 132 && std::memcmp(file.data() + 128, "DICM", 4) == 0) {
        pos = 132;
    } else if (file.size() >= 4 && std::memcmp(file.data(), "DICM", 4) == 0) {
        pos = 4;
    } else {
        return std::unexpected(std::string(kNoMarker));
    }
    const auto u16 = [&](std::size_t at) -> std::uint16_t {
        return static_cast<std::uint16_t>(file[at] | (file[at + 1] << 8));
    };
    while (file.size() - pos >= 8 && u16(pos) == 0x0002) {
        const std::string_view vr(reinterpret_cast<const char*>(file.data()) + pos + 4, 2);
        const auto is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
        if (!is_letter(vr[0]) || !is_letter(vr[1])) {
            // A meta group written in Implicit VR (against the rules, but seen):
            // a 4-byte length follows the tag.
            const std::uint64_t implicit_length = u16(pos + 4) | (static_cast<std::uint32_t>(u16(pos + 6)) << 16);
            if (implicit_length > file.size() - pos - 8) {
                return std::unexpected(std::string("damaged file meta information"));
            }
            pos += 8 + static_cast<std::size_t>(implicit_length);
            continue;
        }
        const bool long_form = vr == "OB" || vr == "OW" || vr == "OF" || vr == "SQ" || vr == "UT" || vr == "UN" ||
                               vr == "UC" || vr == "UR" || vr == "OD" || vr == "OL" || vr == "OV" || vr == "SV" ||
                               vr == "UV";
        std::uint64_t length = 0;
        std::size_t header = 8;
        if (long_form) {
            if (file.size() - pos < 12) return std::unexpected(std::string("damaged file meta information"));
            length = u16(pos + 8) | (static_cast<std::uint32_t>(u16(pos + 10)) << 16);
            header = 12;
        } else {
            length = u16(pos + 6);
        }
        if (length > file.size() - pos - header) return std::unexpected(std::string("damaged file meta information"));
        pos += header + static_cast<std::size_t>(length);
    }
    return pos;
}

std::expected<FileFacts, std::string> inspect_dicom_file(const std::string& path) {
    FileFacts facts;
    auto parsed = parse(path, kInspectReadLength, &facts.data_set_offset, &facts.file_size);
    if (!parsed) return std::unexpected(parsed.error());
    DcmMetaInfo* meta = (*parsed)->getMetaInfo();
    OFString sop_class, sop_instance, syntax;
    if (meta->findAndGetOFStringArray(DCM_MediaStorageSOPClassUID, sop_class).bad() || sop_class.empty()) {
        return std::unexpected(std::string("missing Media Storage SOP Class UID in the file meta information"));
    }
    if (meta->findAndGetOFStringArray(DCM_MediaStorageSOPInstanceUID, sop_instance).bad() || sop_instance.empty()) {
        return std::unexpected(std::string("missing Media Storage SOP Instance UID in the file meta information"));
    }
    if (meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, syntax).bad() || syntax.empty()) {
        return std::unexpected(std::string("missing Transfer Syntax UID in the file meta information"));
    }
    facts.sop_class = strip_nul(sop_class.c_str());
    facts.sop_instance = strip_nul(sop_instance.c_str());
    facts.transfer_syntax = strip_nul(syntax.c_str());
    return facts;
}

std::expected<std::unique_ptr<DcmFileFormat>, std::string> load_dicom_file(const std::string& path) {
    // No value is larger than the largest length, so every value is loaded.
    return parse(path, 0xFFFFFFFF);
}

FileDataSetSource::FileDataSetSource(std::string path, const FileFacts& facts)
    : path_(std::move(path)),
      offset_(facts.data_set_offset),
      stored_(facts.file_size - std::min(facts.file_size, facts.data_set_offset)) {
    auto opened = platform::File::open(platform::path_from_utf8(path_));
    const auto info = opened ? opened->info() : platform::OsResult<platform::FileInfo>(std::unexpected(opened.error()));
    if (!info) {
        open_error_ = info.error().text();
    } else if (info->size != facts.file_size) {
        open_error_ = "the file changed after it was read";
    }
    if (opened) file_ = std::move(*opened);
    // A deflated data set of odd length gets one NUL byte: data set
    // fragments on the wire are even.
    size_ = stored_ + (facts.transfer_syntax == kDeflatedExplicitVrLittleEndian && stored_ % 2 != 0 ? 1 : 0);
}

FileDataSetSource::~FileDataSetSource() = default;

std::expected<void, std::string> FileDataSetSource::read(std::span<std::uint8_t> out) {
    if (!open_error_.empty()) return std::unexpected(open_error_);
    const auto from_file = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored_ - std::min(stored_, done_)));
    auto got = read_at(file_, out.data(), from_file, offset_ + done_);
    if (!got) return std::unexpected(got.error());
    if (*got < from_file) return std::unexpected(std::string(kChanged));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(from_file), out.end(), std::uint8_t{0});
    done_ += out.size();
    return {};
}

}  // namespace qz::dicom
