#include "dicom/dicom_file.hpp"

#include "dicom/dcmtk_setup.hpp"
#include "dicom/jpeg2000.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "dicom/uids.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <new>
#include <optional>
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
// Bytes read at first in search of the end of the file meta information.
constexpr std::size_t kMetaLook = 16 * 1024;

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
            id_ = info->id;
            modified_ = info->modified;
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    [[nodiscard]] const platform::File& file() const { return file_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] platform::FileId id() const { return id_; }
    [[nodiscard]] platform::FileTime modified() const { return modified_; }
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
    platform::FileId id_;
    platform::FileTime modified_;
    std::string error_;
};

// A region's digest: SHA-256 over the SHA-256 of each piece of kPiece
// bytes (the last one shorter), so that the pieces of a large value can be
// hashed side by side.
constexpr std::uint64_t kPiece = std::uint64_t{8} << 20;

class PieceHash {
public:
    void update(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kPiece - in_piece_));
            piece_.update(bytes.first(n));
            in_piece_ += n;
            bytes = bytes.subspan(n);
            if (in_piece_ == kPiece) {
                outer_.update(piece_.finish());
                in_piece_ = 0;
            }
        }
    }
    platform::Digest finish() {
        if (in_piece_ > 0) outer_.update(piece_.finish());
        in_piece_ = 0;
        return outer_.finish();
    }

private:
    platform::Sha256 piece_;
    platform::Sha256 outer_;
    std::uint64_t in_piece_ = 0;
};

// The digest of `length` bytes of `file` at `offset`, as PieceHash makes
// it, read and hashed on two threads; nothing when the file ends before.
std::expected<platform::Digest, std::string> hash_region(const platform::File& file, std::uint64_t offset,
                                                         std::uint64_t length) {
    const std::uint64_t pieces = (length + kPiece - 1) / kPiece;
    std::vector<platform::Digest> digests(static_cast<std::size_t>(pieces));
    std::vector<std::string> errors(2);
    const auto work = [&](std::size_t worker) {
        std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
        for (std::uint64_t p = worker; p < pieces && errors[worker].empty(); p += 2) {
            platform::Sha256 hash;
            const std::uint64_t start = offset + p * kPiece;
            const std::uint64_t end = std::min(offset + length, start + kPiece);
            for (std::uint64_t at = start; at < end;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
                auto got = read_at(file, buffer.data(), n, at);
                if (!got) {
                    errors[worker] = got.error();
                    break;
                }
                if (*got < n) {
                    errors[worker] = kChanged;
                    break;
                }
                hash.update(std::span(buffer).first(n));
                at += n;
            }
            digests[static_cast<std::size_t>(p)] = hash.finish();
        }
    };
    if (pieces == 1) {
        work(0);
    } else {
        std::jthread second(work, std::size_t{1});
        work(0);
    }
    for (const auto& e : errors) {
        if (!e.empty()) return std::unexpected(e);
    }
    platform::Sha256 outer;
    for (const auto& d : digests) outer.update(d);
    return outer.finish();
}

// How a parse or a later load reads the file.
enum class Reading {
    plain,    // every byte read, nothing recorded
    inspect,  // every byte read; the fingerprint recorded
    verify,   // the values left on disk by the first reading are passed over; every other byte is checked
    load,     // a value loaded after the parse: skips are seeks, the value's region is checked when known
};

// A value smaller than this is kept by the parser, so it is part of the
// rest of the file, never a region of its own.
constexpr std::uint64_t kRegionMin = kInspectReadLength;

}  // namespace

// What a parse and the loads after it share: the fingerprint read against,
// and whether a load found the file changed.
struct ReadCheck {
    Fingerprint expected;
    bool changed = false;
};

namespace {

// The parser's view of a file: a preamble of zeros where the file has none,
// then the file. Every byte passes through `transfer`, skipped ones too
// (but for the skips of `verify` and `load`), so a parse that succeeds has
// read the whole file.
class FileProducer final : public DcmProducer {
public:
    FileProducer(const OpenFile& file, std::uint64_t prefix, Reading reading, std::shared_ptr<ReadCheck> check)
        : file_(file), prefix_(prefix), size_(prefix + file.size()), buffer_(kReadBlock), reading_(reading),
          check_(std::move(check)) {}

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }
    OFBool eos() override { return pos_ >= size_; }
    offile_off_t avail() override { return static_cast<offile_off_t>(size_ - pos_); }
    offile_off_t read(void* buf, offile_off_t length) override {
        return transfer(static_cast<std::uint8_t*>(buf), length);
    }
    offile_off_t skip(offile_off_t length) override {
        if (length <= 0 || !good()) return 0;
        const auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), size_ - pos_);
        if (reading_ == Reading::load) return seek(wanted);
        if (pos_ >= prefix_ && wanted >= kRegionMin && pos_ - prefix_ == rest_upto_) {
            const std::uint64_t at = pos_ - prefix_;
            if (reading_ == Reading::verify) {
                const auto& regions = check_->expected.regions;
                if (next_region_ < regions.size() && regions[next_region_].offset == at &&
                    regions[next_region_].length == wanted) {
                    ++next_region_;
                    rest_upto_ = at + wanted;
                    return seek(wanted);
                }
            } else if (reading_ == Reading::inspect) {
                auto digest = hash_region(file_.file(), at, wanted);
                if (!digest) {
                    fail(digest.error());
                    return 0;
                }
                regions_.push_back({at, wanted, *digest});
                rest_upto_ = at + wanted;
                return seek(wanted);
            }
        }
        return transfer(nullptr, static_cast<offile_off_t>(wanted));
    }
    void putback(offile_off_t count) override {
        if (static_cast<std::uint64_t>(count) > pos_) {
            fail("cannot step back before the start of the file");
        } else {
            pos_ -= static_cast<std::uint64_t>(count);
        }
    }

    [[nodiscard]] const std::string& error() const { return error_; }

    // After an inspecting or verifying parse: what it read, or nothing when
    // some byte was not read.
    [[nodiscard]] std::optional<Fingerprint> fingerprint() {
        if (rest_upto_ != file_.size()) return std::nullopt;
        return Fingerprint{rest_hash_.finish(), std::move(regions_)};
    }
    // After a verifying parse: whether it passed over every value the first
    // reading left on disk.
    [[nodiscard]] bool passed_every_region() const { return next_region_ == check_->expected.regions.size(); }

private:
    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        status_ = EC_InvalidStream;
    }

    offile_off_t seek(std::uint64_t length) {
        pos_ += length;
        return static_cast<offile_off_t>(length);
    }

    // Takes note of `n` bytes of the file at `at` before they are handed on;
    // false when they must not be (a loaded value differs from its first reading).
    bool account(std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
        switch (reading_) {
            case Reading::plain: return true;
            case Reading::inspect:
            case Reading::verify:
                if (at + n > rest_upto_ && at <= rest_upto_) {
                    const std::uint64_t known = rest_upto_ - at;
                    rest_hash_.update({bytes + known, static_cast<std::size_t>(n - known)});
                    rest_upto_ = at + n;
                }
                return true;
            case Reading::load: return account_load(at, bytes, n);
        }
        return true;
    }

    bool account_load(std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
        if (!check_) return true;
        const auto& regions = check_->expected.regions;
        if (!load_region_) {
            const auto found = std::lower_bound(regions.begin(), regions.end(), at,
                                                [](const Region& r, std::uint64_t offset) { return r.offset < offset; });
            // Only the values the first reading left on disk are ever loaded.
            if (found == regions.end() || found->offset != at) {
                check_->changed = true;
                fail(kChangedAfter);
                return false;
            }
            load_region_ = &*found;
            load_upto_ = at;
        }
        const Region& region = *load_region_;
        if (at + n <= load_upto_) return true;  // read again after a step back
        if (at > load_upto_ || at + n > region.offset + region.length) {
            check_->changed = true;
            fail(kChangedAfter);
            return false;
        }
        const std::uint64_t known = load_upto_ - at;
        region_hash_.update({bytes + known, static_cast<std::size_t>(n - known)});
        load_upto_ = at + n;
        if (load_upto_ == region.offset + region.length && region_hash_.finish() != region.digest) {
            check_->changed = true;
            fail(kChangedAfter);
            return false;
        }
        return true;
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
                const std::uint8_t* bytes = buffer_.data() + (at - buffer_start_);
                if (!account(at, bytes, static_cast<std::size_t>(n))) break;
                if (out) std::memcpy(out + done, bytes, static_cast<std::size_t>(n));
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

    Reading reading_;
    std::shared_ptr<ReadCheck> check_;
    platform::Sha256 rest_hash_;
    PieceHash region_hash_;
    std::uint64_t rest_upto_ = 0;  // file bytes before this are accounted for
    std::vector<Region> regions_;
    std::size_t next_region_ = 0;            // verify: the next region expected to be passed over
    const Region* load_region_ = nullptr;    // load: the region being loaded
    std::uint64_t load_upto_ = 0;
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
// are loaded later through a factory that opens the file again; such a load
// passes over the bytes before the value without reading them, and checks
// the value against the first reading when the parse was checked.
class FileInputStream final : public GuardedStream {
public:
    FileInputStream(std::string path, std::uint64_t prefix, std::uintptr_t stack_base = 0,
                    Reading reading = Reading::load, std::shared_ptr<ReadCheck> check = nullptr)
        : GuardedStream(&producer_, stack_base), path_(std::move(path)), file_(path_), prefix_(prefix),
          check_(std::move(check)), producer_(file_, prefix, reading, check_) {}

    DcmInputStreamFactory* newFactory() const override;
    [[nodiscard]] FileProducer& producer() { return producer_; }

private:
    std::string source_error() const override { return producer_.error(); }

    std::string path_;
    OpenFile file_;
    std::uint64_t prefix_;
    std::shared_ptr<ReadCheck> check_;
    FileProducer producer_;
};

class FileInputStreamFactory final : public DcmInputFileStreamFactory {
public:
    FileInputStreamFactory(std::string path, std::uint64_t prefix, offile_off_t offset, std::shared_ptr<ReadCheck> check)
        : DcmInputFileStreamFactory(OFFilename(path.c_str()), offset), path_(std::move(path)), prefix_(prefix),
          check_(std::move(check)) {}
    DcmInputStream* create() const override {
        auto* stream = new FileInputStream(path_, prefix_, 0, Reading::load, check_);
        stream->skip(getOffset());
        return stream;
    }
    DcmInputStreamFactory* clone() const override {
        return new FileInputStreamFactory(path_, prefix_, getOffset(), check_);
    }

private:
    std::string path_;
    std::uint64_t prefix_;
    std::shared_ptr<ReadCheck> check_;
};

DcmInputStreamFactory* FileInputStream::newFactory() const {
    // Behind the inflater of a deflated data set the stream's position is no
    // place in the file: no value is left on disk, each is read at once.
    if (currentProducer() != &producer_) return nullptr;
    return new FileInputStreamFactory(path_, prefix_, tell(), check_);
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
// without file meta information. With `facts`, the parse inspects: it
// leaves the file's size, where its data set starts and the fingerprint of
// what it read there; with `may_hold`, a file up to kHeldFileLimit is only
// read (it is held: read whole again at its turn, and sent from there).
std::expected<std::unique_ptr<DcmFileFormat>, std::string> parse(const std::string& path, Uint32 max_read_length,
                                                                 FileFacts* facts = nullptr,
                                                                 bool bare_data_set = false, bool may_hold = false) {
    OpenFile file(path);
    if (!file.error().empty()) return std::unexpected(file.error());
    auto prefix = file.missing_preamble();
    if (!prefix && bare_data_set && prefix.error() == kNoMarker) prefix = 0;
    if (!prefix) return std::unexpected(prefix.error());
    if (facts) {
        facts->file_size = file.size();
        facts->held = may_hold && file.size() <= kHeldFileLimit;
        facts->id = file.id();
        facts->modified = file.modified();
        std::vector<std::uint8_t> head;
        std::expected<std::uint64_t, std::string> offset = 0;
        // The meta group lies in the first few KB; one longer than the first
        // look (or cut off by it) is read again whole.
        for (const std::size_t limit : {kMetaLook, kMetaLimit}) {
            head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), limit)));
            auto got = read_at(file.file(), head.data(), head.size(), 0);
            if (!got) return std::unexpected(got.error());
            head.resize(*got);
            offset = data_set_start(head);
            if (head.size() < limit || (offset && *offset + 8 <= head.size())) break;
        }
        if (!offset) return std::unexpected(offset.error());
        facts->data_set_offset = *offset;
    }
    const Reading reading = !facts ? Reading::plain : facts->held ? Reading::plain : Reading::inspect;
    FileInputStream stream(path, *prefix, stack_position(), reading);
    auto parsed = run_parser(stream, max_read_length);
    if (parsed && facts && !facts->held) {
        auto seen = stream.producer().fingerprint();
        if (!seen) return std::unexpected(std::string(kChanged));
        facts->fingerprint = std::move(*seen);
    }
    return parsed;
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
    auto parsed = parse(path, kInspectReadLength, &facts, false, true);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto meta = read_meta(**parsed, facts); !meta) return std::unexpected(meta.error());
    // A JPEG 2000 image is decoded frame by frame from the file, checked
    // against its fingerprint, whatever its size.
    if (facts.held && is_jpeg2000(facts.transfer_syntax)) {
        facts = FileFacts{};
        parsed = parse(path, kInspectReadLength, &facts);
        if (!parsed) return std::unexpected(parsed.error());
        if (auto meta = read_meta(**parsed, facts); !meta) return std::unexpected(meta.error());
    }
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
    // A held file has no fingerprint: one written since its first reading
    // (or another file under its name) is taken for changed, even when what
    // it holds now would read as well.
    if (facts.held && (file.id() != facts.id || file.modified() != facts.modified)) {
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
    // Nor longer than it was.
    {
        std::uint8_t more = 0;
        auto beyond = read_at(file.file(), &more, 1, facts.file_size);
        if (!beyond) return std::unexpected(beyond.error());
        if (*beyond != 0) return std::unexpected(std::string(kChangedAfter));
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
    return parse(path, kDirectoryReadLength, nullptr, true);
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

namespace {

// A held file's data set, sent from the memory it was read into.
class HeldDataSet final : public DataSource {
public:
    HeldDataSet(std::unique_ptr<std::uint8_t[]> bytes, std::span<const std::uint8_t> data_set, std::uint64_t padding)
        : bytes_(std::move(bytes)), data_set_(data_set), padding_(padding) {}
    std::uint64_t size() const override { return data_set_.size() + padding_; }
    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        const std::size_t from_data = std::min(out.size(), data_set_.size() - std::min(data_set_.size(), offset_));
        std::memcpy(out.data(), data_set_.data() + offset_, from_data);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(from_data), out.end(), std::uint8_t{0});
        offset_ += out.size();
        return {};
    }
    // A padded data set is read through `read`, which adds the padding.
    std::span<const std::uint8_t> held() const override { return padding_ == 0 ? data_set_ : std::span<const std::uint8_t>(); }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::span<const std::uint8_t> data_set_;
    std::uint64_t padding_;
    std::size_t offset_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<DataSource>, std::string> read_held_data_set(const std::string& path,
                                                                          const FileFacts& facts) {
    auto checked = read_checked(path, facts, kInspectReadLength);
    if (!checked) return std::unexpected(checked.error());
    // Values the parser left in `bytes` point there: the parse goes first.
    checked->parsed.reset();
    const std::span<const std::uint8_t> data_set(checked->bytes.get() + facts.data_set_offset,
                                                 static_cast<std::size_t>(facts.file_size - facts.data_set_offset));
    // A deflated data set of odd length gets one NUL byte: data set
    // fragments on the wire are even.
    const std::uint64_t padding =
        facts.transfer_syntax == kDeflatedExplicitVrLittleEndian && data_set.size() % 2 != 0 ? 1 : 0;
    return std::make_unique<HeldDataSet>(std::move(checked->bytes), data_set, padding);
}

namespace {

const char* const kStopped = "stopped";

// Checks bytes read from the start of a file, in order, against its first
// reading: each value left on disk then against its own digest, as soon as
// its last byte is read, and the rest once the whole file is.
class FingerprintCheck {
public:
    explicit FingerprintCheck(const Fingerprint& expected) : expected_(expected) {}

    // False as soon as the bytes read differ from the first reading.
    bool add(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        const auto& regions = expected_.regions;
        while (!bytes.empty()) {
            std::size_t n = bytes.size();
            if (next_ < regions.size() && at >= regions[next_].offset) {
                const Region& r = regions[next_];
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.offset + r.length - at));
                region_.update(bytes.first(n));
                if (at + n == r.offset + r.length) {
                    if (region_.finish() != r.digest) return false;
                    ++next_;
                }
            } else {
                if (next_ < regions.size()) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, regions[next_].offset - at));
                rest_.update(bytes.first(n));
            }
            at += n;
            bytes = bytes.subspan(n);
        }
        return true;
    }
    // Once every byte has been added: whether they were those of the first reading.
    bool matches() { return next_ == expected_.regions.size() && rest_.finish() == expected_.rest; }

private:
    const Fingerprint& expected_;
    platform::Sha256 rest_;
    PieceHash region_;
    std::size_t next_ = 0;
};

// Checks blocks on a thread of its own, one at a time, so that a block is
// hashed while the one read before it is sent.
class BackgroundCheck {
public:
    explicit BackgroundCheck(FingerprintCheck& check) : check_(check) {}
    ~BackgroundCheck() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
    }

    // Waits for the block handed over last; false when it differed.
    bool wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        return ok_;
    }
    // Hands over a copy of `bytes` read at `at` (after wait()).
    void check(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
        std::lock_guard lock(mutex_);
        block_.assign(bytes.begin(), bytes.end());
        at_ = at;
        busy_ = true;
        changed_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return busy_ || quit_; });
            if (quit_) return;
            lock.unlock();
            const bool same = check_.add(at_, block_);
            lock.lock();
            ok_ = ok_ && same;
            busy_ = false;
            changed_.notify_all();
        }
    }

    FingerprintCheck& check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> block_;
    std::uint64_t at_ = 0;
    bool busy_ = false;
    bool ok_ = true;
    bool quit_ = false;
    std::jthread thread_;  // last: joined before the rest goes
};

// The data set of a file as stored, read from the file as it is sent.
class StoredDataSet final : public StreamedDataSet {
public:
    StoredDataSet(const platform::File& file, FileFacts facts, std::uint64_t size, std::stop_token stop)
        : file_(file), facts_(std::move(facts)), check_(facts_.fingerprint), size_(size), stop_(std::move(stop)) {}

    // Reads and checks the bytes before the data set.
    std::expected<void, std::string> start() {
        std::vector<std::uint8_t> head(static_cast<std::size_t>(facts_.data_set_offset));
        if (auto got = read_at(file_, head.data(), head.size(), 0); !got) {
            return std::unexpected(got.error());
        } else if (*got < head.size()) {
            return std::unexpected(std::string(kChangedAfter));
        }
        if (!check_.add(0, head)) return std::unexpected(std::string(kChangedAfter));
        return {};
    }

    std::uint64_t size() const override { return size_; }
    StreamEnd ended() const override { return ended_; }

    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        if (reads_++ > 0 && stop_.stop_requested()) return end(StreamEnd::stopped, kStopped);
        const std::uint64_t stored = facts_.file_size - facts_.data_set_offset;
        const auto from_file = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored - std::min(stored, done_)));
        const std::uint64_t at = facts_.data_set_offset + done_;
        auto got = read_at(file_, out.data(), from_file, at);
        if (!got) return std::unexpected(got.error());
        if (!background_.wait() || *got < from_file) return end(StreamEnd::changed, kChangedAfter);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(from_file), out.end(), std::uint8_t{0});
        done_ += out.size();
        if (done_ < size_) {
            background_.check(at, out.first(from_file));
            return {};
        }
        // The last bytes go out only from a file that is still what it was,
        // and no longer than it was.
        if (!check_.add(at, out.first(from_file))) return end(StreamEnd::changed, kChangedAfter);
        {
            std::uint8_t more = 0;
            auto beyond = read_at(file_, &more, 1, facts_.file_size);
            if (!beyond) return std::unexpected(beyond.error());
            if (*beyond != 0 || !check_.matches()) return end(StreamEnd::changed, kChangedAfter);
        }
        return {};
    }

private:
    std::unexpected<std::string> end(StreamEnd why, const char* text) {
        ended_ = why;
        return std::unexpected(std::string(text));
    }

    const platform::File& file_;
    FileFacts facts_;
    FingerprintCheck check_;
    BackgroundCheck background_{check_};
    std::uint64_t size_;
    std::stop_token stop_;
    std::uint64_t done_ = 0;
    std::uint64_t reads_ = 0;
    StreamEnd ended_ = StreamEnd::none;
};

// A stored data set that owns its open file.
class OwnedStoredDataSet final : public StreamedDataSet {
public:
    OwnedStoredDataSet(const std::string& path, const FileFacts& facts, std::uint64_t size, std::stop_token stop)
        : file_(path), inner_(file_.file(), facts, size, std::move(stop)) {}
    [[nodiscard]] const OpenFile& file() const { return file_; }
    std::expected<void, std::string> start() { return inner_.start(); }
    std::uint64_t size() const override { return inner_.size(); }
    StreamEnd ended() const override { return inner_.ended(); }
    std::expected<void, std::string> read(std::span<std::uint8_t> out) override { return inner_.read(out); }

private:
    OpenFile file_;
    StoredDataSet inner_;
};

// A data set converted by the toolkit's writer while it is sent; its large
// values are read from the file piece by piece as they are written.
class ConvertedDataSet final : public StreamedDataSet {
public:
    ConvertedDataSet(CheckedParse parsed, E_TransferSyntax target, std::uint64_t size, std::stop_token stop)
        : parsed_(std::move(parsed)), data_(parsed_.file->getDataset()), target_(target), size_(size),
          stop_(std::move(stop)), chunk_(std::size_t{1} << 16),
          stream_(chunk_.data(), static_cast<offile_off_t>(chunk_.size())) {
        data_->transferInit();
    }
    ~ConvertedDataSet() override { data_->transferEnd(); }

    std::uint64_t size() const override { return size_; }
    StreamEnd ended() const override { return ended_; }

    std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
        if (reads_++ > 0 && stop_.stop_requested()) return end(StreamEnd::stopped, kStopped);
        std::size_t filled = 0;
        while (filled < out.size()) {
            if (pending_.empty()) {
                if (written_) return std::unexpected(std::string("the converted data set is shorter than computed"));
                if (auto pumped = pump(); !pumped) return pumped;
                continue;
            }
            const std::size_t n = std::min(pending_.size(), out.size() - filled);
            std::memcpy(out.data() + filled, pending_.data(), n);
            pending_ = pending_.subspan(n);
            filled += n;
        }
        given_ += out.size();
        if (given_ >= size_) {
            // The writer must be done with exactly these bytes before the last of them go out.
            while (!written_ && pending_.empty()) {
                if (auto pumped = pump(); !pumped) return pumped;
            }
            if (!pending_.empty()) return std::unexpected(std::string("the converted data set is longer than computed"));
        }
        return {};
    }

private:
    std::expected<void, std::string> pump() {
        const OFCondition status = data_->write(stream_, target_, EET_ExplicitLength, &cache_);
        void* piece = nullptr;
        offile_off_t length = 0;
        stream_.flushBuffer(piece, length);
        pending_ = {static_cast<const std::uint8_t*>(piece), static_cast<std::size_t>(length)};
        if (parsed_.changed()) return end(StreamEnd::changed, kChangedAfter);
        if (status.good()) {
            written_ = true;
        } else if (status != EC_StreamNotifyClient) {
            return std::unexpected(std::string(status.text()));
        }
        return {};
    }

    std::unexpected<std::string> end(StreamEnd why, const char* text) {
        ended_ = why;
        return std::unexpected(std::string(text));
    }

    CheckedParse parsed_;
    DcmDataset* data_;
    E_TransferSyntax target_;
    std::uint64_t size_;
    std::stop_token stop_;
    std::vector<Uint8> chunk_;
    DcmOutputBufferStream stream_;
    DcmWriteCache cache_;
    std::span<const std::uint8_t> pending_;
    bool written_ = false;
    std::uint64_t given_ = 0;
    std::uint64_t reads_ = 0;
    StreamEnd ended_ = StreamEnd::none;
};

bool is_uncompressed(const std::string& uid) {
    return uid == kExplicitVrLittleEndian || uid == kImplicitVrLittleEndian || uid == kExplicitVrBigEndian;
}

// Whether a value of the data set has an odd length (which the writer pads
// only after loading it whole).
bool has_odd_value(DcmDataset& data) {
    DcmStack stack;
    while (data.nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        if (object->isLeaf() && (object->getLengthField() & 1) != 0) return true;
    }
    return false;
}

}  // namespace

bool CheckedParse::changed() const { return check && check->changed; }

std::expected<CheckedParse, std::string> parse_checked(const std::string& path, const FileFacts& facts) {
    OpenFile file(path);
    if (!file.error().empty()) return std::unexpected(file.error());
    if (file.size() != facts.file_size) return std::unexpected(std::string(kChangedAfter));
    auto prefix = file.missing_preamble();
    if (!prefix) return std::unexpected(std::string(kChangedAfter));
    auto check = std::make_shared<ReadCheck>(ReadCheck{facts.fingerprint, false});
    FileInputStream stream(path, *prefix, stack_position(), Reading::verify, check);
    auto parsed = run_parser(stream, kInspectReadLength);
    if (!parsed) return std::unexpected(check->changed ? std::string(kChangedAfter) : parsed.error());
    auto seen = stream.producer().fingerprint();
    if (!seen || !stream.producer().passed_every_region() || seen->rest != facts.fingerprint.rest) {
        return std::unexpected(std::string(kChangedAfter));
    }
    FileFacts now;
    if (auto meta = read_meta(**parsed, now); !meta) return std::unexpected(meta.error());
    if (now.sop_class != facts.sop_class || now.sop_instance != facts.sop_instance ||
        now.transfer_syntax != facts.transfer_syntax) {
        return std::unexpected(std::string(kChangedAfter));
    }
    return CheckedParse{std::move(*parsed), std::move(check)};
}

std::expected<std::unique_ptr<StreamedDataSet>, std::string> stream_data_set(const std::string& path,
                                                                            const FileFacts& facts,
                                                                            std::stop_token stop) {
    const std::uint64_t stored = facts.file_size - std::min(facts.file_size, facts.data_set_offset);
    // A deflated data set of odd length gets one NUL byte: data set
    // fragments on the wire are even.
    const std::uint64_t size =
        stored + (facts.transfer_syntax == kDeflatedExplicitVrLittleEndian && stored % 2 != 0 ? 1 : 0);
    auto data = std::make_unique<OwnedStoredDataSet>(path, facts, size, std::move(stop));
    if (!data->file().error().empty()) return std::unexpected(data->file().error());
    if (data->file().size() != facts.file_size || facts.data_set_offset > facts.file_size) {
        return std::unexpected(std::string(kChangedAfter));
    }
    if (auto started = data->start(); !started) return std::unexpected(started.error());
    return data;
}

std::expected<std::unique_ptr<StreamedDataSet>, std::string> stream_work_file(const WorkFile& work,
                                                                             std::stop_token stop) {
    auto data = std::make_unique<StoredDataSet>(work.file, work.facts, work.facts.file_size, std::move(stop));
    if (auto started = data->start(); !started) return std::unexpected(started.error());
    return data;
}

bool streams_conversion(const std::string& from, const std::string& to) {
    return is_uncompressed(from) && (to == kExplicitVrLittleEndian || to == kImplicitVrLittleEndian);
}

std::expected<std::unique_ptr<StreamedDataSet>, std::string> stream_converted_data_set(const std::string& path,
                                                                                      const FileFacts& facts,
                                                                                      const std::string& syntax,
                                                                                      std::stop_token stop) {
    if (!streams_conversion(facts.transfer_syntax, syntax)) {
        return std::unexpected("cannot stream a conversion from " + facts.transfer_syntax + " to " + syntax);
    }
    auto parsed = parse_checked(path, facts);
    if (!parsed) return std::unexpected(parsed.error());
    DcmDataset* data = parsed->file->getDataset();
    if (has_odd_value(*data)) return std::unique_ptr<StreamedDataSet>();
    const E_TransferSyntax target = DcmXfer(syntax.c_str()).getXfer();
    (void)data->computeGroupLengthAndPadding(EGL_recalcGL, EPD_noChange, target, EET_ExplicitLength);
    const std::uint64_t size = data->getLength(target, EET_ExplicitLength);
    return std::make_unique<ConvertedDataSet>(std::move(*parsed), target, size, std::move(stop));
}

}  // namespace qz::dicom
