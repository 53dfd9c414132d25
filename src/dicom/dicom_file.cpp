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
#include <memory>
#include <new>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qz::dicom {
namespace {

constexpr std::uint64_t kPreamble = 128;
// Values larger than this are read and discarded while a file is inspected,
// so inspecting a 1 GB file needs no more memory than a small one.
constexpr Uint32 kInspectReadLength = 64 * 1024;
// Values of a directory file longer than this stay on disk until asked for:
// its records need short values only, and a large value must not fill the
// memory.
constexpr Uint32 kDirectoryReadLength = 4 * 1024;
// Bytes read from the file at once.
constexpr std::size_t kReadBlock = 256 * 1024;
// The file meta information must lie within this many bytes.
constexpr std::size_t kMetaLimit = 1024 * 1024;

const char* const kNoMarker = "not a DICOM file (no DICM marker)";
const char* const kChanged = "the file changed while it was read";
const char* const kChangedAfter = "the file changed after it was read";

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

// Bytes of stack the parser may use below the frame that started it. The
// parser descends once per level of sequence nesting (about half a kilobyte
// a level), so a file nested thousands of levels deep would overflow the
// thread's stack. This budget allows some hundreds of levels (real files use
// fewer than ten) and leaves most of a 1 MB stack to the caller and to
// freeing the parsed tree.
constexpr std::uintptr_t kParserStack = 256 * 1024;

const char* const kTooDeep = "damaged DICOM file: sequences nested too deeply";

std::uintptr_t stack_position() {
#if defined(__GNUC__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// A parser input stream that turns bad once the parser has used up its share
// of the stack, so that the parse fails with a text instead of crashing.
// `stack_base` is where the parse started; 0 for a stream that loads one
// value later (no nesting, no guard).
class GuardedStream : public DcmInputStream {
public:
    OFBool good() const override { return within_stack() && DcmInputStream::good(); }
    OFCondition status() const override { return within_stack() ? DcmInputStream::status() : EC_InvalidStream; }
    offile_off_t avail() override { return within_stack() ? DcmInputStream::avail() : 0; }
    offile_off_t read(void* buf, offile_off_t length) override {
        return within_stack() ? DcmInputStream::read(buf, length) : 0;
    }
    offile_off_t skip(offile_off_t length) override { return within_stack() ? DcmInputStream::skip(length) : 0; }

    // Why reading failed on this side of the parser; empty when it did not.
    [[nodiscard]] std::string error() const { return too_deep_ ? std::string(kTooDeep) : source_error(); }

protected:
    GuardedStream(DcmProducer* producer, std::uintptr_t stack_base)
        : DcmInputStream(producer), stack_base_(stack_base) {}
    [[nodiscard]] virtual std::string source_error() const = 0;

private:
    bool within_stack() const {
        if (too_deep_ || stack_base_ == 0) return !too_deep_;
        const std::uintptr_t here = stack_position();
        too_deep_ = (here < stack_base_ ? stack_base_ - here : here - stack_base_) > kParserStack;
        return !too_deep_;
    }

    std::uintptr_t stack_base_;
    mutable bool too_deep_ = false;
};

// A parser input stream over FileProducer. Values the parser leaves on disk
// are loaded later through a factory that opens the file again.
class FileInputStream final : public GuardedStream {
public:
    FileInputStream(std::string path, std::uint64_t prefix, std::uintptr_t stack_base = 0)
        : GuardedStream(&producer_, stack_base), path_(std::move(path)), file_(path_), prefix_(prefix),
          producer_(file_, prefix) {}

    DcmInputStreamFactory* newFactory() const override;

private:
    std::string source_error() const override { return producer_.error(); }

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

// The parser's view of a file held in memory, with a preamble of zeros where
// the file has none.
class MemoryProducer final : public DcmProducer {
public:
    MemoryProducer(std::span<const std::uint8_t> bytes, std::uint64_t prefix)
        : bytes_(bytes), prefix_(prefix), size_(prefix + bytes.size()) {}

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
            error_ = "cannot step back before the start of the file";
            status_ = EC_InvalidStream;
        } else {
            pos_ -= static_cast<std::uint64_t>(count);
        }
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    offile_off_t transfer(std::uint8_t* out, offile_off_t wanted) {
        if (wanted <= 0 || !good()) return 0;
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), size_ - pos_);
        if (out) {
            const std::uint64_t zeros = pos_ < prefix_ ? std::min(prefix_ - pos_, length) : 0;
            std::memset(out, 0, static_cast<std::size_t>(zeros));
            if (length > zeros) {
                std::memcpy(out + zeros, bytes_.data() + (pos_ + zeros - prefix_), static_cast<std::size_t>(length - zeros));
            }
        }
        pos_ += length;
        return static_cast<offile_off_t>(length);
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t prefix_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    OFCondition status_ = EC_Normal;
    std::string error_;
};

class MemoryInputStream final : public GuardedStream {
public:
    MemoryInputStream(std::span<const std::uint8_t> bytes, std::uint64_t prefix, std::uintptr_t stack_base = 0)
        : GuardedStream(&producer_, stack_base), bytes_(bytes), prefix_(prefix), producer_(bytes, prefix) {}

    DcmInputStreamFactory* newFactory() const override;

private:
    std::string source_error() const override { return producer_.error(); }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t prefix_;
    MemoryProducer producer_;
};

// Values left in memory by the parser are loaded from the same bytes (a file
// stream factory by type, so that the toolkit treats it like one).
class MemoryInputStreamFactory final : public DcmInputFileStreamFactory {
public:
    MemoryInputStreamFactory(std::span<const std::uint8_t> bytes, std::uint64_t prefix, offile_off_t offset)
        : DcmInputFileStreamFactory(OFFilename(""), offset), bytes_(bytes), prefix_(prefix) {}
    DcmInputStream* create() const override {
        auto* stream = new MemoryInputStream(bytes_, prefix_);
        stream->skip(getOffset());
        return stream;
    }
    DcmInputStreamFactory* clone() const override { return new MemoryInputStreamFactory(bytes_, prefix_, getOffset()); }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t prefix_;
};

DcmInputStreamFactory* MemoryInputStream::newFactory() const {
    return new MemoryInputStreamFactory(bytes_, prefix_, tell());
}

// Runs the parser over the whole stream; values above `max_read_length` stay
// where they are until asked for.
std::expected<std::unique_ptr<DcmFileFormat>, std::string> run_parser(GuardedStream& stream, Uint32 max_read_length) {
    if (!stream.error().empty()) return std::unexpected(stream.error());
    setup_dcmtk();
    (void)take_dcmtk_error();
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

// Parses the whole file; values above `max_read_length` stay on disk. With
// `bare_data_set`, a file without the DICM marker is read as a data set
// without file meta information.
std::expected<std::unique_ptr<DcmFileFormat>, std::string> parse(const std::string& path, Uint32 max_read_length,
                                                                 std::uint64_t* data_set_offset = nullptr,
                                                                 std::uint64_t* file_size = nullptr,
                                                                 bool bare_data_set = false) {
    OpenFile file(path);
    if (!file.error().empty()) return std::unexpected(file.error());
    auto prefix = file.missing_preamble();
    if (!prefix && bare_data_set && prefix.error() == kNoMarker) prefix = 0;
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
    FileInputStream stream(path, *prefix, stack_position());
    return run_parser(stream, max_read_length);
}

// The three meta values of a parsed file.
std::expected<void, std::string> read_meta(DcmFileFormat& parsed, FileFacts& facts) {
    DcmMetaInfo* meta = parsed.getMetaInfo();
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
    return {};
}

// A data set held in memory with the rest of its file.
class HeldDataSet final : public DataSource {
public:
    HeldDataSet(std::unique_ptr<std::uint8_t[]> file, std::uint64_t offset, std::uint64_t stored, std::uint64_t size)
        : file_(std::move(file)), offset_(offset), stored_(stored), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::span<const std::uint8_t> held() const override {
        if (size_ != stored_) return {};
        return {file_.get() + offset_, static_cast<std::size_t>(stored_)};
    }
    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        const auto from_file =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored_ - std::min(stored_, done_)));
        std::memcpy(out.data(), file_.get() + offset_ + done_, from_file);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(from_file), out.end(), std::uint8_t{0});
        done_ += out.size();
        return {};
    }

private:
    std::unique_ptr<std::uint8_t[]> file_;
    std::uint64_t offset_;
    std::uint64_t stored_;  // data set bytes in the file
    std::uint64_t size_;    // bytes sent
    std::uint64_t done_ = 0;
};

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
    if (auto meta = read_meta(**parsed, facts); !meta) return std::unexpected(meta.error());
    return facts;
}

bool same_data_set(const std::string& a, const FileFacts& a_facts, const std::string& b, const FileFacts& b_facts) {
    const auto length = [](const FileFacts& f) { return f.file_size - std::min(f.file_size, f.data_set_offset); };
    if (length(a_facts) != length(b_facts)) return false;
    OpenFile first(a), second(b);
    if (!first.error().empty() || !second.error().empty()) return false;
    if (first.size() != a_facts.file_size || second.size() != b_facts.file_size) return false;
    std::vector<std::uint8_t> x(kReadBlock), y(kReadBlock);
    for (std::uint64_t done = 0, total = length(a_facts); done < total;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, total - done));
        const auto got_x = read_at(first.file(), x.data(), n, a_facts.data_set_offset + done);
        const auto got_y = read_at(second.file(), y.data(), n, b_facts.data_set_offset + done);
        if (!got_x || !got_y || *got_x != n || *got_y != n || std::memcmp(x.data(), y.data(), n) != 0) return false;
        done += n;
    }
    return true;
}

namespace {

// The whole file read into memory once more, then checked through the parser
// against what the inspection found; values above `max_read_length` stay in
// `bytes`.
struct CheckedFile {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::unique_ptr<DcmFileFormat> parsed;
};

std::expected<CheckedFile, std::string> read_checked(const std::string& path, const FileFacts& facts,
                                                     Uint32 max_read_length) {
    OpenFile file(path);
    if (!file.error().empty()) return std::unexpected(file.error());
    if (file.size() != facts.file_size || facts.data_set_offset > facts.file_size) {
        return std::unexpected(std::string(kChangedAfter));
    }
    CheckedFile checked;
    try {
        checked.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(facts.file_size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("not enough memory to read the file"));
    }
    const std::span<const std::uint8_t> all(checked.bytes.get(), static_cast<std::size_t>(facts.file_size));
    for (std::uint64_t at = 0; at < facts.file_size;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(facts.file_size - at, kReadBlock * 16));
        auto got = read_at(file.file(), checked.bytes.get() + at, wanted, at);
        if (!got) return std::unexpected(got.error());
        if (*got < wanted) return std::unexpected(std::string(kChangedAfter));
        at += *got;
    }
    // These bytes, not the file, are what is checked and then used.
    std::uint64_t prefix = 0;
    if (all.size() >= kPreamble + 4 && std::memcmp(all.data() + kPreamble, "DICM", 4) == 0) {
        prefix = 0;
    } else if (all.size() >= 4 && std::memcmp(all.data(), "DICM", 4) == 0) {
        prefix = kPreamble;
    } else {
        return std::unexpected(std::string(kChangedAfter));
    }
    auto offset = data_set_start(all.first(static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), kMetaLimit))));
    if (!offset || *offset != facts.data_set_offset) return std::unexpected(std::string(kChangedAfter));
    MemoryInputStream stream(all, prefix, stack_position());
    auto parsed = run_parser(stream, max_read_length);
    if (!parsed) return std::unexpected(parsed.error());
    FileFacts now;
    if (auto meta = read_meta(**parsed, now); !meta) return std::unexpected(meta.error());
    if (now.sop_class != facts.sop_class || now.sop_instance != facts.sop_instance ||
        now.transfer_syntax != facts.transfer_syntax) {
        return std::unexpected(std::string(kChangedAfter));
    }
    checked.parsed = std::move(*parsed);
    return checked;
}

}  // namespace

std::expected<std::unique_ptr<DcmFileFormat>, std::string> parse_dicom_file(const std::string& path) {
    return parse(path, kDirectoryReadLength, nullptr, nullptr, true);
}

std::expected<std::unique_ptr<DcmFileFormat>, std::string> load_dicom_file(const std::string& path,
                                                                          const FileFacts& facts) {
    // No value is larger than the largest length, so every value is loaded
    // and the parsed file needs none of the bytes it came from.
    auto checked = read_checked(path, facts, 0xFFFFFFFF);
    if (!checked) return std::unexpected(checked.error());
    if (const OFCondition loaded = checked->parsed->loadAllDataIntoMemory(); loaded.bad()) {
        return std::unexpected("damaged DICOM file: " + std::string(loaded.text()));
    }
    return std::move(checked->parsed);
}

std::expected<std::unique_ptr<DataSource>, std::string> read_data_set(const std::string& path,
                                                                     const FileFacts& facts) {
    auto checked = read_checked(path, facts, kInspectReadLength);
    if (!checked) return std::unexpected(checked.error());
    checked->parsed.reset();
    const std::uint64_t stored = facts.file_size - facts.data_set_offset;
    // A deflated data set of odd length gets one NUL byte: data set
    // fragments on the wire are even.
    const std::uint64_t size =
        stored + (facts.transfer_syntax == kDeflatedExplicitVrLittleEndian && stored % 2 != 0 ? 1 : 0);
    return std::make_unique<HeldDataSet>(std::move(checked->bytes), facts.data_set_offset, stored, size);
}

}  // namespace qz::dicom
