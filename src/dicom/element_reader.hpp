// A DICOM file read element by element, without a data dictionary and
// without holding more than one window of it: the reader behind the
// DICOMDIR and the header facts of media. Sequences it is not asked into are
// passed over by their length, or walked to their end when they have none.
#pragma once

#include "common/media_facts.hpp"
#include "platform/file.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::dicom::detail {

// The bytes of a file (or of a buffer, for tests), read through one window
// that moves as the reader goes on.
class ByteSource {
public:
    // `first`: the file's first bytes, when the caller has read them already.
    ByteSource(const platform::File& file, std::uint64_t size, std::size_t window,
               std::span<const std::uint8_t> first = {});
    explicit ByteSource(std::span<const std::uint8_t> bytes);

    // [offset, offset + n): fewer bytes at the end of the file; fails with
    // the system's text.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> at(std::uint64_t offset, std::size_t n);
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Bytes read from the file so far.
    [[nodiscard]] std::uint64_t read() const { return read_; }

private:
    const platform::File* file_ = nullptr;
    std::span<const std::uint8_t> whole_;  // without a file
    std::uint64_t size_ = 0;
    std::size_t window_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t buffer_start_ = 0;
    std::uint64_t read_ = 0;
};

inline constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;

constexpr std::uint32_t tag(std::uint16_t group, std::uint16_t element) {
    return static_cast<std::uint32_t>(group) << 16 | element;
}
inline constexpr std::uint32_t kItem = tag(0xFFFE, 0xE000);
inline constexpr std::uint32_t kItemEnd = tag(0xFFFE, 0xE00D);
inline constexpr std::uint32_t kSequenceEnd = tag(0xFFFE, 0xE0DD);

struct Element {
    std::uint32_t tag = 0;
    std::string_view vr;  // empty in an implicit syntax and for items and delimiters
    std::uint32_t length = 0;
    std::uint64_t start = 0;        // where its tag is
    std::uint64_t value_start = 0;  // where its value is
};

struct Syntax {
    bool explicit_vr = true;
    bool big_endian = false;
};

class ElementReader {
public:
    ElementReader(ByteSource& source, std::uint64_t offset, Syntax syntax)
        : source_(source), offset_(offset), syntax_(syntax) {}

    // The next element's header, the reader placed at its value; nothing at
    // the end of the file. Fails for a header cut short or not DICOM's.
    [[nodiscard]] std::expected<std::optional<Element>, std::string> next();
    // The value of `e` (at most `limit` bytes of it), the reader placed after it.
    [[nodiscard]] std::expected<std::string, std::string> value(const Element& e, std::size_t limit);
    // Goes past the value of `e`: by its length, or through the sequence it
    // opens when it has none (at most kMaxNesting levels deep).
    [[nodiscard]] std::expected<void, std::string> skip(const Element& e);
    [[nodiscard]] std::uint32_t number(std::string_view bytes) const;  // a UL value

    [[nodiscard]] std::uint64_t offset() const { return offset_; }
    void set_syntax(Syntax syntax) { syntax_ = syntax; }

private:
    ByteSource& source_;
    std::uint64_t offset_;
    Syntax syntax_;
};

// Where the data set starts and in what syntax, from the preamble and the
// file meta information; the meta's SOP Class and Instance UIDs go to
// `facts`. A file without "DICM" after its preamble or at its start is read
// as a bare data set. `deflated` when the data set is compressed as a whole.
struct Start {
    std::uint64_t offset = 0;
    Syntax syntax;
    bool deflated = false;
    std::optional<std::string> transfer_syntax;
    std::optional<std::string> sop_class;
    std::optional<std::string> sop_instance;
};
[[nodiscard]] std::expected<Start, std::string> read_start(ByteSource& source);

// The Specific Character Set of a data set or record, as the converter
// that decodes its texts, and the texts it decodes.
class Charset {
public:
    Charset() = default;
    explicit Charset(std::string_view specific_character_set);
    // Padding removed; nothing when empty.
    [[nodiscard]] std::optional<std::string> text(std::string_view bytes) const;

private:
    // The converter of each value of the Specific Character Set, in order;
    // the first is in force at the start of a value and after each
    // delimiter, the others after their escape sequences.
    std::vector<std::string> encodings_;
    bool extensions_ = false;  // "ISO 2022 …" terms: code extensions by escape sequences
};

// Collects the values of DicomFacts from elements met one by one.
class FactsCollector {
public:
    // Whether `tag` is one of the facts (the Specific Character Set included).
    [[nodiscard]] static bool wanted(std::uint32_t tag);
    // The greatest tag among them: a data set in tag order holds none after it.
    static constexpr std::uint32_t kLastTag = tag(0x0020, 0x0013);
    void take(std::uint32_t tag, std::string_view value);
    [[nodiscard]] const common::DicomFacts& facts() const { return facts_; }
    common::DicomFacts& facts() { return facts_; }
    void set_charset(const Charset& charset) { charset_ = charset; }
    [[nodiscard]] const Charset& charset() const { return charset_; }

private:
    common::DicomFacts facts_;
    Charset charset_;
};

// Plain text of a UI or CS value: padding (spaces, NULs) removed.
[[nodiscard]] std::string trimmed(std::string_view value);

}  // namespace qz::dicom::detail
