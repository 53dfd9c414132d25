/*
 * Walks DICOM elements from a file or a byte span without holding the whole file. ByteSource
 * serves byte ranges through one reused window. ElementReader decodes headers in the active syntax
 * and lets the caller either take a value (capped) or skip it, descending undefined-length
 * sequences up to a nesting limit. read_start finds the DICM marker, reads the meta group for the
 * SOP UIDs and transfer syntax, and settles the data set's syntax, guessing it when there is no
 * meta or no syntax. Charset turns text values into UTF-8, and FactsCollector keeps a fixed set of
 * tags, decoding text with whatever character set it has taken so far.
 */
#include "dicom/element_reader.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace qz::dicom::detail {
namespace {

// Deeper than any real data set; a file nested deeper is damaged or made to
// exhaust a reader.
constexpr int kMaxNesting = 128;

// Any VR not in this list makes an explicit header fail as damaged.
constexpr std::array<std::string_view, 34> kVrs = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD",
                                                   "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV", "OW",
                                                   "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC",
                                                   "UI", "UL", "UN", "UR", "US", "UT", "UV"};
// VRs whose explicit header has two reserved bytes and a 32-bit length.
constexpr std::array<std::string_view, 13> kLongVrs = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                       "SV", "UC", "UN", "UR", "UT", "UV"};

std::string damaged(const std::string& what) { return "damaged DICOM file: " + what; }

// The group sits in the high 16 bits and the element in the low 16, so tag(0x0008, 0x0018) prints
// as "(0008,0018)".
std::string tag_text(std::uint32_t t) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s = "(0000,0000)";
    for (int i = 0; i < 4; ++i) s[1 + i] = kHex[(t >> (28 - 4 * i)) & 0xF];
    for (int i = 0; i < 4; ++i) s[6 + i] = kHex[(t >> (12 - 4 * i)) & 0xF];
    return s;
}

std::uint16_t u16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t u32(const std::uint8_t* p, bool big) {
    return big ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
               : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// Takes the first value of a multi-valued IS, trims it, and drops a leading '+', which from_chars
// rejects: " +12\3" gives 12. Empty text or any stray character gives nothing.
std::optional<std::int64_t> integer(std::string_view value) {
    std::string text = trimmed(value.substr(0, value.find('\\')));
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::string> plain(std::string_view value) {
    std::string text = trimmed(value);
    if (text.empty()) return std::nullopt;
    return common::to_utf8_lossy(text);
}

// Each byte becomes the code point of the same number, which is what Latin-1 means.
std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) common::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

}  // namespace

// The two-character view includes the NUL, which a plain literal would end at. A value made only
// of padding gives an empty string.
std::string trimmed(std::string_view value) {
    const auto first = value.find_first_not_of(std::string_view(" \0", 2));
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(std::string_view(" \0", 2));
    return std::string(value.substr(first, last - first + 1));
}

// Reads from the file through a window of `window` bytes; the bytes already read in `first` are
// stored as the window's initial contents.
ByteSource::ByteSource(const platform::File& file, std::uint64_t size, std::size_t window,
                       std::span<const std::uint8_t> first)
    : file_(&file), size_(size), window_(window), buffer_(first.begin(), first.end()) {}

ByteSource::ByteSource(std::span<const std::uint8_t> bytes) : whole_(bytes), size_(bytes.size()) {}

// Returns up to n bytes at offset: an empty span past the end and a short span at the end. From a
// file, it reads max(n, window) bytes (capped at size) only when the current window does not cover
// the range. With a 64 KiB window, asking for 8 bytes at 100 reads 100 through 65635. The span
// stays valid only until the next call, because buffer_ is reused.
std::expected<std::span<const std::uint8_t>, std::string> ByteSource::at(std::uint64_t offset, std::size_t n) {
    if (offset >= size_) return std::span<const std::uint8_t>();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (!file_) return whole_.subspan(static_cast<std::size_t>(offset), n);
    if (offset >= buffer_start_ && offset + n <= buffer_start_ + buffer_.size()) {
        return std::span<const std::uint8_t>(buffer_).subspan(static_cast<std::size_t>(offset - buffer_start_), n);
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, window_), size_ - offset));
    buffer_.resize(want);
    const auto got = file_->read_at(buffer_, offset);
    if (!got) {
        buffer_.clear();
        return std::unexpected(got.error().text());
    }
    // read_ totals the bytes actually read from the file.
    read_ += *got;
    buffer_.resize(*got);
    buffer_start_ = offset;
    // A short read returns fewer than n bytes, so callers check the size they got.
    return std::span<const std::uint8_t>(buffer_).subspan(0, std::min(n, *got));
}

// Returns nothing at a clean end of the data and an error when the data stops mid-header.
// Afterwards offset_ is at the value's start, so the caller must call value() or skip() before the
// next call to next().
std::expected<std::optional<Element>, std::string> ElementReader::next() {
    auto head = source_.at(offset_, 8);
    if (!head) return std::unexpected(head.error());
    if (head->empty()) return std::nullopt;
    if (head->size() < 8) return std::unexpected(damaged("the file ends inside an element header"));
    const std::uint8_t* p = head->data();
    const bool big = syntax_.big_endian;
    Element e;
    e.start = offset_;
    const std::uint16_t group = u16(p, big);
    e.tag = tag(group, u16(p + 2, big));
    // Items and delimiters (group FFFE) carry no VR even in an explicit syntax: tag, then a 32-bit
    // length.
    if (group == 0xFFFE || !syntax_.explicit_vr) {
        e.length = u32(p + 4, big);
        e.value_start = offset_ + 8;
    } else {
        const std::string_view vr(reinterpret_cast<const char*>(p + 4), 2);
        const auto known = std::find(kVrs.begin(), kVrs.end(), vr);
        if (known == kVrs.end()) return std::unexpected(damaged("element " + tag_text(e.tag) + " has no valid VR"));
        e.vr = *known;
        // Long VRs have 2 reserved bytes and a 32-bit length, for a 12-byte header; the others
        // have a 16-bit length in an 8-byte header.
        if (std::find(kLongVrs.begin(), kLongVrs.end(), vr) != kLongVrs.end()) {
            auto whole = source_.at(offset_, 12);
            if (!whole) return std::unexpected(whole.error());
            if (whole->size() < 12) return std::unexpected(damaged("the file ends inside an element header"));
            e.length = u32(whole->data() + 8, big);
            e.value_start = offset_ + 12;
        } else {
            e.length = u16(p + 6, big);
            e.value_start = offset_ + 8;
        }
    }
    offset_ = e.value_start;
    return e;
}

// Reads at most `limit` bytes but moves past the whole value: a 1000-byte value with a limit of
// 256 returns 256 bytes, and next() continues after all 1000.
std::expected<std::string, std::string> ElementReader::value(const Element& e, std::size_t limit) {
    if (e.length == kUndefinedLength) return std::unexpected(damaged("element " + tag_text(e.tag) + " has no length"));
    // Written as size minus min(size, start) so that neither the subtraction nor an addition can
    // wrap.
    if (e.length > source_.size() - std::min(source_.size(), e.value_start)) {
        return std::unexpected(damaged("element " + tag_text(e.tag) + " runs past the end of the file"));
    }
    const std::size_t n = std::min<std::size_t>(e.length, limit);
    auto bytes = source_.at(e.value_start, n);
    if (!bytes) return std::unexpected(bytes.error());
    offset_ = e.value_start + e.length;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<void, std::string> ElementReader::skip(const Element& e) {
    const auto past = [&](const Element& x) -> std::expected<void, std::string> {
        if (x.length > source_.size() - std::min(source_.size(), x.value_start)) {
            return std::unexpected(damaged("element " + tag_text(x.tag) + " runs past the end of the file"));
        }
        offset_ = x.value_start + x.length;
        return {};
    };
    if (e.length != kUndefinedLength) return past(e);
    // A sequence, an item or encapsulated pixel data of undefined length
    // ends at its delimiter; what it holds is walked, not kept.
    int depth = 1;
    // depth counts open undefined-length containers. Each delimiter closes one and each nested
    // undefined-length element opens one. Elements with a defined length are stepped over whole.
    // For a sequence holding one undefined item, the depth goes 1, 2 (item), 1 (item delimiter), 0
    // (sequence delimiter).
    while (depth > 0) {
        auto inner = next();
        if (!inner) return std::unexpected(inner.error());
        if (!*inner) return std::unexpected(damaged("the file ends inside a sequence"));
        const Element& x = **inner;
        if (x.tag == kSequenceEnd || x.tag == kItemEnd) {
            --depth;
        } else if (x.length == kUndefinedLength) {
            if (++depth > kMaxNesting) return std::unexpected(damaged("sequences nested too deeply"));
        } else if (auto ok = past(x); !ok) {
            return ok;
        }
    }
    return {};
}

// The first 4 bytes in the syntax's byte order; fewer than 4 bytes give 0.
std::uint32_t ElementReader::number(std::string_view bytes) const {
    if (bytes.size() < 4) return 0;
    return u32(reinterpret_cast<const std::uint8_t*>(bytes.data()), syntax_.big_endian);
}

std::expected<Start, std::string> read_start(ByteSource& source) {
    auto head = source.at(0, 132);
    if (!head) return std::unexpected(head.error());
    // The marker either follows the 128-byte preamble or opens the file.
    const auto marker_at = [&](std::size_t at) {
        return head->size() >= at + 4 && std::memcmp(head->data() + at, "DICM", 4) == 0;
    };
    Start start;
    // Looks only at bytes 4–5 after the first tag: two upper-case letters mean an explicit VR.
    // Little endian is always assumed.
    const auto guess = [&](std::uint64_t offset) {
        // A bare data set: explicit when the bytes after its first tag read as a VR.
        auto first = source.at(offset, 6);
        const bool letters = first && first->size() == 6 && std::isupper((*first)[4]) && std::isupper((*first)[5]);
        start.offset = offset;
        start.syntax = {.explicit_vr = letters, .big_endian = false};
        return start;
    };
    std::uint64_t offset = 0;
    // 132 is the 128-byte preamble plus the marker; 4 is the marker alone.
    if (marker_at(128)) {
        offset = 132;
    } else if (marker_at(0)) {
        offset = 4;
    } else {
        return guess(0);
    }
    // The meta group is always explicit VR little endian, whatever the data set uses.
    ElementReader meta(source, offset, {.explicit_vr = true, .big_endian = false});
    std::optional<std::string> syntax;
    for (;;) {
        // The meta group ends where group 0002 does; what follows is in the
        // data set's own syntax, not read here.
        auto group = source.at(meta.offset(), 2);
        if (!group) return std::unexpected(group.error());
        // A group other than 0002, or the end of the file, ends the meta group.
        if (group->size() < 2 || u16(group->data(), false) != 0x0002) {
            offset = meta.offset();
            break;
        }
        auto e = meta.next();
        if (!e) return std::unexpected(e.error());
        const std::uint32_t t = (*e)->tag;
        if (t == tag(0x0002, 0x0002) || t == tag(0x0002, 0x0003) || t == tag(0x0002, 0x0010)) {
            // Each UID is read only up to 256 bytes, which is enough for any UID.
            auto v = meta.value(**e, 256);
            if (!v) return std::unexpected(v.error());
            auto text = plain(*v);
            (t == tag(0x0002, 0x0002) ? start.sop_class : t == tag(0x0002, 0x0003) ? start.sop_instance : syntax) = text;
        } else if (auto ok = meta.skip(**e); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // With no transfer syntax, the data set syntax is guessed at the point where the meta group
    // ended, and the SOP UIDs already read are kept.
    if (!syntax) {
        const auto sop_class = start.sop_class;
        const auto sop_instance = start.sop_instance;
        guess(offset);
        start.sop_class = sop_class;
        start.sop_instance = sop_instance;
        return start;
    }
    start.offset = offset;
    start.transfer_syntax = syntax;
    // Implicit little endian and explicit big endian are named here; every other syntax,
    // compressed ones included, is read as explicit little endian, and the deflated syntax is
    // marked as such.
    if (*syntax == "1.2.840.10008.1.2") {
        start.syntax = {.explicit_vr = false, .big_endian = false};
    } else if (*syntax == "1.2.840.10008.1.2.2") {
        start.syntax = {.explicit_vr = true, .big_endian = true};
    } else {
        start.deflated = *syntax == "1.2.840.10008.1.2.1.99";
        start.syntax = {.explicit_vr = true, .big_endian = false};
    }
    // A data set written implicitly under an explicit syntax, as some
    // writers do: read as what it is.
    if (start.syntax.explicit_vr && !start.deflated) {
        // Deflated bytes are compressed, so they are not probed. A data set too short to probe
        // keeps the explicit VR.
        auto first = source.at(offset, 6);
        if (first && first->size() == 6 && !(std::isupper((*first)[4]) && std::isupper((*first)[5]))) {
            start.syntax.explicit_vr = false;
        }
    }
    return start;
}

namespace {

// The converter of a defined term of the Specific Character Set; empty for
// the default repertoire and for terms not known here.
std::string encoding_of(std::string_view term) {
    static constexpr std::pair<std::string_view, std::string_view> kTerms[] = {
        {"IR 100", "ISO-8859-1"}, {"IR 101", "ISO-8859-2"}, {"IR 109", "ISO-8859-3"}, {"IR 110", "ISO-8859-4"},
        {"IR 144", "ISO-8859-5"}, {"IR 127", "ISO-8859-6"}, {"IR 126", "ISO-8859-7"}, {"IR 138", "ISO-8859-8"},
        {"IR 148", "ISO-8859-9"}, {"IR 203", "ISO-8859-15"}, {"IR 166", "TIS-620"},  {"IR 13", "SHIFT_JIS"},
        {"IR 87", "ISO-2022-JP"}, {"IR 159", "ISO-2022-JP"}, {"IR 149", "EUC-KR"},   {"IR 58", "GBK"},
        {"IR 192", "UTF-8"},      {"GB18030", "GB18030"},    {"GBK", "GBK"},
    };
    // "ISO_IR 100", "ISO 2022 IR 100": the number after "IR " names the set.
    const auto ir = term.find("IR ");
    // Matching starts from "IR ", so "ISO_IR 100" and "ISO 2022 IR 100" both reduce to "IR 100". A
    // term without "IR " (such as "GB18030") is matched whole, and an unknown term maps to empty.
    const std::string_view key = ir == std::string_view::npos ? term : term.substr(ir);
    for (const auto& [name, encoding] : kTerms) {
        if (key == name) return std::string(encoding);
    }
    return {};
}

// The character set an escape sequence designates (its bytes after ESC).
std::string encoding_of_escape(std::string_view escape) {
    static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
        {"-A", "ISO-8859-1"}, {"-B", "ISO-8859-2"}, {"-C", "ISO-8859-3"}, {"-D", "ISO-8859-4"},
        {"-L", "ISO-8859-5"}, {"-G", "ISO-8859-6"}, {"-F", "ISO-8859-7"}, {"-H", "ISO-8859-8"},
        {"-M", "ISO-8859-9"}, {"-b", "ISO-8859-15"}, {"-T", "TIS-620"}, {")I", "SHIFT_JIS"},
        {"(J", "SHIFT_JIS"}, {"$B", "ISO-2022-JP"}, {"$@", "ISO-2022-JP"}, {"$)C", "EUC-KR"},
        {"$)A", "GBK"}, {"(B", ""},
    };
    // "(B" and any escape not listed give empty, which decoded() treats as having no converter.
    for (const auto& [bytes, encoding] : kEscapes) {
        if (escape == bytes) return std::string(encoding);
    }
    return {};
}

// Bytes of one run in one character set as UTF-8. Without a set (or with
// one the system cannot convert), well-formed UTF-8 is taken as such and
// other bytes as Latin-1, the repertoire such files are mostly written in.
std::string decoded(std::string_view bytes, const std::string& encoding) {
    // ASCII-only runs pass through unchanged, except under ISO-2022-JP, where 7-bit bytes stand
    // for double-byte characters.
    if (encoding != "ISO-2022-JP" && std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
    }
    if (encoding == "ISO-8859-1") return latin1(bytes);
    if (encoding == "ISO-2022-JP") {
        // The run's double-byte characters, designated again for the converter.
        if (auto text = platform::decode_to_utf8("\x1B$B" + std::string(bytes) + "\x1B(B", encoding)) return *text;
    } else if (!encoding.empty() && encoding != "UTF-8") {
        if (auto text = platform::decode_to_utf8(bytes, encoding)) return *text;
    }
    // This is the fallback when there is no converter or the conversion fails: valid UTF-8 is
    // kept, anything else becomes lossy UTF-8 under a declared UTF-8 and Latin-1 otherwise. A run
    // therefore always decodes to something.
    if (common::is_valid_utf8(bytes)) return std::string(bytes);
    return encoding == "UTF-8" ? common::to_utf8_lossy(bytes) : latin1(bytes);
}

}  // namespace

// Each backslash-separated term is trimmed, upper-cased and mapped; an empty first term maps to
// empty (the default repertoire). "\ISO 2022 IR 87" gives the encodings "" and "ISO-2022-JP", with
// extensions on.
Charset::Charset(std::string_view specific_character_set) {
    std::string_view rest = specific_character_set;
    while (true) {
        const auto slash = rest.find('\\');
        const std::string term = common::to_upper(trimmed(rest.substr(0, slash)));
        if (term.starts_with("ISO 2022")) extensions_ = true;
        encodings_.push_back(encoding_of(term));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

// Trims the value, then gives nothing if it is empty. Without ISO 2022 extensions, or when the
// value has no ESC, the whole value is decoded in the first character set.
std::optional<std::string> Charset::text(std::string_view bytes) const {
    const std::string raw = trimmed(bytes);
    if (raw.empty()) return std::nullopt;
    const std::string initial = encodings_.empty() ? std::string() : encodings_.front();
    if (!extensions_ || raw.find('\x1B') == std::string::npos) return decoded(raw, initial);
    // Code extensions: each run in the set its escape sequence designates;
    // the initial set again after each delimiter of names and values.
    std::string out;
    std::string current = initial;
    std::size_t run = 0;
    // The loop runs one past the last byte so that the final run is decoded.
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        const bool end = i == raw.size();
        const char c = end ? '\0' : raw[i];
        // JIS X 0208 is written in 7-bit bytes, among them those of the
        // delimiters; it is left by an escape sequence before each.
        const bool delimiter = current != "ISO-2022-JP" && (c == '^' || c == '=' || c == '\\' || c == '\r' || c == '\n');
        // Bytes collect into the current run until an ESC, a delimiter or the end.
        if (!end && c != '\x1B' && !delimiter) continue;
        out += decoded(std::string_view(raw).substr(run, i - run), current);
        if (end) break;
        if (c == '\x1B') {
            // The escape sequence runs to its final byte (0x40–0x7E): ESC $ B gives "$B" and
            // ISO-2022-JP, while "(B" returns to the initial set.
            std::size_t final = i + 1;
            while (final < raw.size() && !(raw[final] >= 0x40 && raw[final] <= 0x7E)) ++final;
            const std::string_view escape = std::string_view(raw).substr(i + 1, final - i);
            current = escape == "(B" ? initial : encoding_of_escape(escape);
            i = final;
        } else {
            // The delimiter is kept as it is and switches back to the initial character set.
            out += c;
            current = initial;
        }
        run = i + 1;
    }
    return out;
}

bool FactsCollector::wanted(std::uint32_t t) {
    switch (t) {
        case tag(0x0008, 0x0005): case tag(0x0008, 0x0016): case tag(0x0008, 0x0018): case tag(0x0008, 0x0020):
        case tag(0x0008, 0x0050): case tag(0x0008, 0x0060): case tag(0x0008, 0x1030): case tag(0x0008, 0x103E):
        case tag(0x0010, 0x0010): case tag(0x0010, 0x0020): case tag(0x0010, 0x0030): case tag(0x0020, 0x000D):
        case tag(0x0020, 0x000E): case tag(0x0020, 0x0011): case tag(0x0020, 0x0013):
            return true;
        default:
            return false;
    }
}

// UIDs, dates and the modality are taken as plain text, and names, IDs and descriptions are
// decoded with charset_. A (0008,0005) value replaces charset_ only for values taken after it,
// which file order gives because that tag comes before the others.
void FactsCollector::take(std::uint32_t t, std::string_view value) {
    common::DicomFacts& f = facts_;
    switch (t) {
        case tag(0x0008, 0x0005): charset_ = Charset(value); break;
        case tag(0x0008, 0x0016): f.sop_class_uid = plain(value); break;
        case tag(0x0008, 0x0018): f.sop_instance_uid = plain(value); break;
        case tag(0x0008, 0x0020): f.study_date = plain(value); break;
        case tag(0x0008, 0x0050): f.accession_number = charset_.text(value); break;
        case tag(0x0008, 0x0060): f.modality = plain(value); break;
        case tag(0x0008, 0x1030): f.study_description = charset_.text(value); break;
        case tag(0x0008, 0x103E): f.series_description = charset_.text(value); break;
        // "Doe^John^^^" becomes "Doe^John"; a name made only of separators gives nothing.
        case tag(0x0010, 0x0010): {
            // Empty trailing component groups say nothing.
            auto name = charset_.text(value);
            while (name && !name->empty() && (name->back() == '=' || name->back() == '^')) name->pop_back();
            f.patient_name = name && !name->empty() ? name : std::nullopt;
            break;
        }
        case tag(0x0010, 0x0020): f.patient_id = charset_.text(value); break;
        case tag(0x0010, 0x0030): f.birth_date = plain(value); break;
        case tag(0x0020, 0x000D): f.study_instance_uid = plain(value); break;
        case tag(0x0020, 0x000E): f.series_instance_uid = plain(value); break;
        // Only the first value, as a whole integer; anything unreadable gives nothing.
        case tag(0x0020, 0x0011): f.series_number = integer(value); break;
        case tag(0x0020, 0x0013): f.instance_number = integer(value); break;
        default: break;
    }
}

}  // namespace qz::dicom::detail
