/*
 * Decodes HTTP text to UTF-8 and parses Content-Type values. decode_text and decode_text_in_place
 * take the encoding from a byte-order mark, else from a charset label found in kLabels, else
 * UTF-8. convert then dispatches either to a decoder written here or to the platform converter,
 * which tries the kFallbacks names next and finally lossy UTF-8. The gb18030 and ISO-2022-JP
 * decoders write what they map themselves and hand the remaining runs to the platform converter.
 * parse_mime_type splits a media type into a lowercased type, subtype and parameters, and
 * charset_of picks out the charset parameter.
 */
#include "http/charset.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace qz::http {
namespace {

using common::append_utf8;

// Labels are matched without the ASCII white space around them.
std::string lower_trimmed(std::string_view s) {
    // This set includes form feed, which the media type parser's own trimming does not.
    const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return common::to_lower(s);
}

// The decoders this file runs itself; every other encoding goes to the
// platform's converter by name.
constexpr std::string_view kUtf8 = "UTF-8";
constexpr std::string_view kUtf16Le = "UTF-16LE";
constexpr std::string_view kUtf16Be = "UTF-16BE";
constexpr std::string_view kReplacementEncoding = "replacement";
constexpr std::string_view kUserDefined = "x-user-defined";
constexpr std::string_view kWindows1252 = "CP1252";
constexpr std::string_view kMacCyrillic = "x-mac-cyrillic";
constexpr std::string_view kGb18030 = "GB18030";
constexpr std::string_view kShiftJis = "CP932";
constexpr std::string_view kIso2022Jp = "ISO-2022-JP";
constexpr std::string_view kEucKr = "CP949";

// Every label of the WHATWG Encoding Standard and the encoding it names,
// as the converter spells it.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8}, {"utf-8", kUtf8},
    {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"}, {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"}, {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"}, {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"}, {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"}, {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"}, {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"}, {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"}, {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"}, {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"}, {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"}, {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "MACINTOSH"}, {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"x-mac-roman", "MACINTOSH"},
    {"dos-874", "CP874"}, {"iso-8859-11", "CP874"}, {"iso8859-11", "CP874"}, {"iso885911", "CP874"},
    {"tis-620", "CP874"}, {"windows-874", "CP874"},
    {"cp1250", "CP1250"}, {"windows-1250", "CP1250"}, {"x-cp1250", "CP1250"},
    {"cp1251", "CP1251"}, {"windows-1251", "CP1251"}, {"x-cp1251", "CP1251"},
    // Latin-1 and ASCII labels name windows-1252.
    {"ansi_x3.4-1968", kWindows1252}, {"ascii", kWindows1252}, {"cp1252", kWindows1252}, {"cp819", kWindows1252},
    {"csisolatin1", kWindows1252}, {"ibm819", kWindows1252}, {"iso-8859-1", kWindows1252},
    {"iso-ir-100", kWindows1252}, {"iso8859-1", kWindows1252}, {"iso88591", kWindows1252},
    {"iso_8859-1", kWindows1252}, {"iso_8859-1:1987", kWindows1252}, {"l1", kWindows1252}, {"latin1", kWindows1252},
    {"us-ascii", kWindows1252}, {"windows-1252", kWindows1252}, {"x-cp1252", kWindows1252},
    {"cp1253", "CP1253"}, {"windows-1253", "CP1253"}, {"x-cp1253", "CP1253"},
    {"cp1254", "CP1254"}, {"csisolatin5", "CP1254"}, {"iso-8859-9", "CP1254"}, {"iso-ir-148", "CP1254"},
    {"iso8859-9", "CP1254"}, {"iso88599", "CP1254"}, {"iso_8859-9", "CP1254"}, {"iso_8859-9:1989", "CP1254"},
    {"l5", "CP1254"}, {"latin5", "CP1254"}, {"windows-1254", "CP1254"}, {"x-cp1254", "CP1254"},
    {"cp1255", "CP1255"}, {"windows-1255", "CP1255"}, {"x-cp1255", "CP1255"},
    {"cp1256", "CP1256"}, {"windows-1256", "CP1256"}, {"x-cp1256", "CP1256"},
    {"cp1257", "CP1257"}, {"windows-1257", "CP1257"}, {"x-cp1257", "CP1257"},
    {"cp1258", "CP1258"}, {"windows-1258", "CP1258"}, {"x-cp1258", "CP1258"},
    {"x-mac-cyrillic", kMacCyrillic}, {"x-mac-ukrainian", kMacCyrillic},
    // GBK is decoded with the gb18030 decoder.
    {"chinese", kGb18030}, {"csgb2312", kGb18030}, {"csiso58gb231280", kGb18030}, {"gb2312", kGb18030},
    {"gb_2312", kGb18030}, {"gb_2312-80", kGb18030}, {"gbk", kGb18030}, {"iso-ir-58", kGb18030},
    {"x-gbk", kGb18030}, {"gb18030", kGb18030},
    {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", kIso2022Jp}, {"iso-2022-jp", kIso2022Jp},
    {"csshiftjis", kShiftJis}, {"ms932", kShiftJis}, {"ms_kanji", kShiftJis}, {"shift-jis", kShiftJis},
    {"shift_jis", kShiftJis}, {"sjis", kShiftJis}, {"windows-31j", kShiftJis}, {"x-sjis", kShiftJis},
    {"cseuckr", kEucKr}, {"csksc56011987", kEucKr}, {"euc-kr", kEucKr}, {"iso-ir-149", kEucKr},
    {"korean", kEucKr}, {"ks_c_5601-1987", kEucKr}, {"ks_c_5601-1989", kEucKr}, {"ksc5601", kEucKr},
    {"ksc_5601", kEucKr}, {"windows-949", kEucKr},
    {"csiso2022kr", kReplacementEncoding}, {"hz-gb-2312", kReplacementEncoding}, {"iso-2022-cn", kReplacementEncoding},
    {"iso-2022-cn-ext", kReplacementEncoding}, {"iso-2022-kr", kReplacementEncoding},
    {"replacement", kReplacementEncoding},
    {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le}, {"ucs-2", kUtf16Le}, {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le}, {"utf-16le", kUtf16Le},
    {"x-user-defined", kUserDefined},
};

// Where a converter has other names or is missing: the code pages that
// decode Shift_JIS and EUC-KR as the Encoding Standard's indexes do (the NEC
// and IBM rows, every Hangul syllable) are tried first, the plain ones after.
constexpr std::pair<std::string_view, std::string_view> kFallbacks[] = {
    {kShiftJis, "SHIFT_JIS"},
    {kEucKr, "EUC-KR"},
    {kGb18030, "GBK"},
};

// A decoder here appends this whole sequence wherever it reports an error; the replacement
// encoding returns it alone.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// windows-1252 as the Encoding Standard's index has it: the five bytes the
// code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1
// controls of the same number, where iconv would refuse them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// x-mac-cyrillic's upper half (the Mac OS Cyrillic code page with the
// Ukrainian letters and the euro sign), which not every platform converts.
constexpr char16_t kMacCyrillicHigh[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x2020, 0x00B0, 0x0490, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x0406, 0x00AE, 0x00A9, 0x2122, 0x0402, 0x0452, 0x2260, 0x0403, 0x0453,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x0456, 0x00B5, 0x0491, 0x0408, 0x0404, 0x0454, 0x0407, 0x0457, 0x0409, 0x0459, 0x040A, 0x045A,
    0x0458, 0x0405, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x040B, 0x045B, 0x040C, 0x045C, 0x0455,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x201E, 0x040E, 0x045E, 0x040F, 0x045F, 0x2116, 0x0401, 0x0451, 0x044F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x20AC,
};

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes below 0x80 and from 0xA0 up become the code point of the same value. Bytes 0x80 to
        // 0x9F index the 32-entry table, so 0x9D reads entry 0x1D.
        append_utf8(out, b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : char32_t{b});
    }
    return out;
}

std::string decode_mac_cyrillic(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // ASCII passes through unchanged; each byte from 0x80 indexes the 128-entry table at b -
        // 0x80, so 0xFF reads its last entry.
        append_utf8(out, b >= 0x80 ? char32_t{kMacCyrillicHigh[b - 0x80]} : char32_t{b});
    }
    return out;
}

// ASCII stays; the upper half lands in the private use area at U+F780.
std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // 0x80 becomes U+F780 and 0xFF becomes U+F7FF. Each is three UTF-8 bytes, which the
        // reserve of three per input byte covers.
        append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)});
    }
    return out;
}

// UTF-16 in either byte order. A surrogate without its partner is one
// U+FFFD and the unit after it decodes as it would alone; an odd last byte
// is one U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        // Reads the 16-bit unit at byte offset i in the chosen order; the loop guards keep i + 1
        // in range.
        return big_endian ? char32_t((a << 8) | b) : char32_t((b << 8) | a);
    };
    const auto lead = [](char32_t u) { return u >= 0xD800 && u < 0xDC00; };
    const auto trail = [](char32_t u) { return u >= 0xDC00 && u < 0xE000; };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        // A pair needs a lead unit, four bytes left from i, and a trail unit next. D83D then DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the extra i += 2 steps over the
        // trail.
        if (lead(u) && i + 3 < bytes.size() && trail(unit(i + 2))) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
            i += 2;
        } else if (lead(u) || trail(u)) {
            out += kReplacement;
        } else {
            append_utf8(out, u);
        }
    }
    // The loop ends with i one short of the end only when the byte count is odd.
    if (i < bytes.size()) out += kReplacement;
    return out;
}

std::string convert_by_platform(std::string_view bytes, std::string_view encoding) {
    // Tries the given name first, then the kFallbacks name for CP932, CP949 or GB18030. If both
    // fail, the bytes go through lossy UTF-8 decoding instead.
    if (auto decoded = platform::decode_to_utf8(bytes, encoding)) return std::move(*decoded);
    for (const auto& [name, other] : kFallbacks) {
        if (name != encoding) continue;
        if (auto decoded = platform::decode_to_utf8(bytes, other)) return std::move(*decoded);
    }
    return common::to_utf8_lossy(bytes);
}

// gb18030 as the Encoding Standard has it: 0x80 is the euro sign, and the
// four-byte sequences beyond the Basic Multilingual Plane are counted out
// here (not every platform's converter knows them); the rest goes to the
// converter in runs.
std::string decode_gb18030(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto digit = [](unsigned char b) { return b >= 0x30 && b <= 0x39; };
    const auto lead = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    std::size_t run = 0;  // start of the bytes not yet decoded
    const auto flush = [&](std::size_t end) {
        if (end > run) out += convert_by_platform(bytes.substr(run, end - run), kGb18030);
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = byte(i);
        // The pending run is flushed before the euro sign is written, so output keeps input order;
        // the run then restarts after the 0x80.
        if (b == 0x80) {
            flush(i);
            out += "\xE2\x82\xAC";
            run = ++i;
        } else if (lead(b) && i + 3 < bytes.size() && digit(byte(i + 1)) && lead(byte(i + 2)) && digit(byte(i + 3))) {
            // Lead, digit, lead, digit. For bytes 90 30 81 30 this gives ((15 * 10 + 0) * 126 + 0)
            // * 10 + 0 = 189000, which maps to U+10000; the top pointer 1237575 maps to U+10FFFF.
            const std::uint32_t pointer =
                ((((b - 0x81u) * 10 + (byte(i + 1) - 0x30u)) * 126 + (byte(i + 2) - 0x81u)) * 10) + (byte(i + 3) - 0x30u);
            if (pointer >= 189000 && pointer <= 1237575) {
                flush(i);
                append_utf8(out, 0x10000 + (pointer - 189000));
                run = i += 4;
            } else {
                // A four-byte sequence outside that range stays in the run for the platform
                // converter.
                i += 4;
            }
        } else if (lead(b) && i + 1 < bytes.size() && byte(i + 1) >= 0x40) {
            i += 2;  // a two-byte sequence, 0x80 as its second byte included
        } else {
            ++i;
        }
    }
    // Whatever follows the last sequence decoded here goes to the converter.
    flush(bytes.size());
    return out;
}

// ISO-2022-JP as the Encoding Standard decodes it, by its escape sequences;
// the JIS X 0208 pairs are the EUC-JP pairs without their high bits, and go
// to that converter (which every platform has) in runs.
std::string decode_iso_2022_jp(std::string_view bytes) {
    enum class Mode { ascii, roman, katakana, jis0208 };
    std::string out;
    out.reserve(bytes.size() * 2);
    std::string pairs;  // EUC-JP bytes not yet decoded
    // Pairs gather across a jis0208 stretch and are converted in one call. Every other output path
    // flushes first so the text stays in order.
    const auto flush = [&] {
        if (!pairs.empty()) out += convert_by_platform(pairs, "EUC-JP");
        pairs.clear();
    };
    const auto error = [&] {
        flush();
        out += kReplacement;
    };
    Mode mode = Mode::ascii;
    bool after_escape = false;  // nothing decoded since the last escape sequence
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0x1B) {
            // Bytes past the end read as 0, so an escape sequence cut off at the end of input
            // never matches and counts as an error.
            const auto at = [&](std::size_t k) { return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0; };
            std::optional<Mode> next;
            if (at(1) == 0x28 && at(2) == 0x42) next = Mode::ascii;
            if (at(1) == 0x28 && at(2) == 0x4A) next = Mode::roman;
            if (at(1) == 0x28 && at(2) == 0x49) next = Mode::katakana;
            if (at(1) == 0x24 && (at(2) == 0x40 || at(2) == 0x42)) next = Mode::jis0208;
            if (!next) {
                // Not an escape sequence: the escape byte is the error, the
                // bytes after it are read again.
                after_escape = false;
                error();
                ++i;
                continue;
            }
            // Two escape sequences in a row emit one replacement but still switch the mode.
            if (after_escape) error();  // two escape sequences with nothing between
            flush();
            mode = *next;
            after_escape = true;
            i += 3;
            continue;
        }
        after_escape = false;
        switch (mode) {
            case Mode::ascii:
            case Mode::roman:
                flush();
                // In the single-byte modes, shift-out, shift-in and any byte with the high bit set
                // are errors. In roman mode, 0x5C and 0x7E map to characters other than their
                // ASCII ones.
                if (b == 0x0E || b == 0x0F || b >= 0x80) {
                    error();
                } else if (mode == Mode::roman && b == 0x5C) {
                    out += "\xC2\xA5";
                } else if (mode == Mode::roman && b == 0x7E) {
                    out += "\xE2\x80\xBE";
                } else {
                    out += static_cast<char>(b);
                }
                ++i;
                break;
            case Mode::katakana:
                flush();
                if (b >= 0x21 && b <= 0x5F) {
                    // 0x21 becomes U+FF61 and 0x5F becomes U+FF9F.
                    append_utf8(out, 0xFF61 + (b - 0x21u));
                } else {
                    error();
                }
                ++i;
                break;
            case Mode::jis0208: {
                const auto in_range = [](unsigned char c) { return c >= 0x21 && c <= 0x7E; };
                if (!in_range(b)) {
                    error();
                    ++i;
                } else if (i + 1 < bytes.size() && in_range(static_cast<unsigned char>(bytes[i + 1]))) {
                    // Setting each byte's high bit turns a pair such as 0x30 0x21 into the EUC-JP
                    // pair 0xB0 0xA1.
                    pairs += static_cast<char>(b | 0x80);
                    pairs += static_cast<char>(static_cast<unsigned char>(bytes[i + 1]) | 0x80);
                    i += 2;
                } else {
                    // A lead byte without its trail byte.
                    error();
                    ++i;
                    // The byte after the lone lead is consumed with it, unless it is an escape
                    // byte, which must stay so it can switch modes.
                    if (i < bytes.size() && bytes[i] != '\x1B') ++i;
                }
                break;
            }
        }
    }
    flush();
    return out;
}

// The names compared here are the converter-style names kLabels yields, so they match exactly;
// anything else goes to the platform.
std::string convert(std::string_view bytes, std::string_view encoding) {
    if (encoding == kUtf8) return common::to_utf8_lossy(bytes);
    if (encoding == kUtf16Le) return decode_utf16(bytes, false);
    if (encoding == kUtf16Be) return decode_utf16(bytes, true);
    // Any non-empty input decodes to a single replacement, and empty input stays empty.
    if (encoding == kReplacementEncoding) return bytes.empty() ? std::string() : std::string(kReplacement);
    if (encoding == kUserDefined) return decode_user_defined(bytes);
    if (encoding == kWindows1252) return decode_windows_1252(bytes);
    if (encoding == kMacCyrillic) return decode_mac_cyrillic(bytes);
    if (encoding == kGb18030) return decode_gb18030(bytes);
    if (encoding == kIso2022Jp) return decode_iso_2022_jp(bytes);
    return convert_by_platform(bytes, encoding);
}

}  // namespace

std::optional<MimeType> parse_mime_type(std::string_view input) {
    const auto http_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto is_token = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        });
    };
    const auto quoted_string_token = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u == '\t' || (u >= 0x20 && u != 0x7F);
        });
    };
    while (!input.empty() && http_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && http_space(input.back())) input.remove_suffix(1);

    const auto slash = input.find('/');
    // The type must be a non-empty token before a slash, or there is no result.
    if (slash == std::string_view::npos || !is_token(input.substr(0, slash))) return std::nullopt;
    MimeType mime;
    mime.type = common::to_lower(input.substr(0, slash));
    input.remove_prefix(slash + 1);
    // With no ';', find yields npos and substr takes the whole rest as the subtype.
    std::string_view subtype = input.substr(0, input.find(';'));
    input.remove_prefix(subtype.size());
    while (!subtype.empty() && http_space(subtype.back())) subtype.remove_suffix(1);
    if (!is_token(subtype)) return std::nullopt;
    mime.subtype = common::to_lower(subtype);

    // Each round starts at a ";" (or the end); every round consumes at least it.
    while (!input.empty()) {
        input.remove_prefix(1);
        while (!input.empty() && http_space(input.front())) input.remove_prefix(1);
        // A name runs to the next ';' or '='. With neither, the rest is the name and the loop ends
        // with no value.
        const auto name_end = input.find_first_of(";=");
        const std::string name = common::to_lower(input.substr(0, name_end));
        input.remove_prefix(name_end == std::string_view::npos ? input.size() : name_end);
        if (!input.empty()) {
            // A name followed directly by ';' has no value and is dropped.
            if (input.front() == ';') continue;
            input.remove_prefix(1);  // "="
        }
        if (input.empty()) break;
        std::string value;
        // In a quoted value, a backslash escapes the next character and a lone backslash at the
        // end is kept as is. Text after the closing quote, up to ';', is discarded, so
        // charset="a\"b" junk yields a"b.
        if (input.front() == '"') {
            input.remove_prefix(1);
            while (!input.empty()) {
                const auto stop = input.find_first_of("\"\\");
                value.append(input.substr(0, stop));
                input.remove_prefix(stop == std::string_view::npos ? input.size() : stop);
                if (input.empty()) break;
                const char quote_or_backslash = input.front();
                input.remove_prefix(1);
                if (quote_or_backslash == '"') break;
                if (input.empty()) {
                    value += '\\';
                    break;
                }
                value += input.front();
                input.remove_prefix(1);
            }
            input.remove_prefix(std::min(input.find(';'), input.size()));
        } else {
            std::string_view raw = input.substr(0, input.find(';'));
            input.remove_prefix(raw.size());
            while (!raw.empty() && http_space(raw.back())) raw.remove_suffix(1);
            // An unquoted value that is empty after trimming drops its parameter.
            if (raw.empty()) continue;
            value = raw;
        }
        const bool known = std::any_of(mime.parameters.begin(), mime.parameters.end(),
                                       [&](const auto& p) { return p.first == name; });
        // Only the first occurrence of a name is kept. Later duplicates, names that are not tokens
        // and values with control characters are skipped without error.
        if (is_token(name) && quoted_string_token(value) && !known) mime.parameters.emplace_back(name, std::move(value));
    }
    return mime;
}

// Returns the value as written, with its case kept. A failed parse or a missing charset parameter
// gives nullopt.
std::optional<std::string> charset_of(std::string_view content_type) {
    const auto mime = parse_mime_type(content_type);
    if (!mime) return std::nullopt;
    for (const auto& [name, value] : mime->parameters) {
        if (name == "charset") return value;
    }
    return std::nullopt;
}

namespace {

// The encoding the bytes are in, and the length of a byte-order mark that
// names it in place of the label (no part of the text).
std::pair<std::string_view, std::size_t> encoding_of(std::string_view bytes, std::optional<std::string_view> label) {
    // A byte-order mark takes precedence over any label.
    if (bytes.starts_with("\xEF\xBB\xBF")) return {kUtf8, 3};
    if (bytes.starts_with("\xFE\xFF")) return {kUtf16Be, 2};
    if (bytes.starts_with("\xFF\xFE")) return {kUtf16Le, 2};
    if (label) {
        const std::string key = lower_trimmed(*label);
        // The trimmed, lowercased label is searched for linearly. An unknown label falls through
        // to UTF-8, just as no label does.
        const auto found = std::ranges::find(kLabels, key, &std::pair<std::string_view, std::string_view>::first);
        if (found != std::end(kLabels)) return {found->second, 0};
    }
    return {kUtf8, 0};
}

}  // namespace

std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
    const auto [encoding, mark] = encoding_of(bytes, label);
    // The mark, when present, is not part of the text and is cut off before decoding.
    return convert(bytes.substr(mark), encoding);
}

std::string decode_text_in_place(std::string&& bytes, std::optional<std::string_view> label) {
    const auto [encoding, mark] = encoding_of(bytes, label);
    // Valid UTF-8 is returned in the caller's own buffer with only the mark erased, so no copy is
    // made. Every other case decodes from a view into the buffer before the buffer is dropped.
    if (encoding != kUtf8 || !common::is_valid_utf8(std::string_view(bytes).substr(mark))) {
        return convert(std::string_view(bytes).substr(mark), encoding);
    }
    bytes.erase(0, mark);
    return std::move(bytes);
}

}  // namespace qz::http
