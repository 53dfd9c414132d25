#include "http/charset.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qz::http {
namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return common::to_lower(s);
}

// WHATWG encoding labels (the Encoding Standard's table) and the iconv name
// of the encoding each one names. Labels that name UTF-8 are absent: UTF-8
// is the default.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"}, {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"}, {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"}, {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"}, {"latin3", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"}, {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"l4", "ISO-8859-4"}, {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"}, {"arabic", "ISO-8859-6"}, {"iso-8859-6", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"}, {"greek", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"hebrew", "ISO-8859-8"}, {"iso-8859-8", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8"}, {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"}, {"latin6", "ISO-8859-10"}, {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"}, {"iso885915", "ISO-8859-15"},
    {"l9", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"}, {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"}, {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"}, {"csmacintosh", "MACINTOSH"},
    {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"x-mac-roman", "MACINTOSH"}, {"dos-874", "CP874"},
    {"windows-874", "CP874"}, {"iso-8859-11", "CP874"}, {"tis-620", "CP874"}, {"cp1250", "CP1250"},
    {"windows-1250", "CP1250"}, {"x-cp1250", "CP1250"}, {"cp1251", "CP1251"}, {"windows-1251", "CP1251"},
    {"x-cp1251", "CP1251"},
    // WHATWG maps Latin-1 and ASCII labels to windows-1252.
    {"ansi_x3.4-1968", "CP1252"}, {"ascii", "CP1252"}, {"cp1252", "CP1252"}, {"cp819", "CP1252"},
    {"csisolatin1", "CP1252"}, {"ibm819", "CP1252"}, {"iso-8859-1", "CP1252"}, {"iso-ir-100", "CP1252"},
    {"iso8859-1", "CP1252"}, {"iso88591", "CP1252"}, {"iso_8859-1", "CP1252"}, {"iso_8859-1:1987", "CP1252"},
    {"l1", "CP1252"}, {"latin1", "CP1252"}, {"us-ascii", "CP1252"}, {"windows-1252", "CP1252"}, {"x-cp1252", "CP1252"},
    {"cp1253", "CP1253"}, {"windows-1253", "CP1253"}, {"cp1254", "CP1254"}, {"windows-1254", "CP1254"},
    {"iso-8859-9", "CP1254"}, {"latin5", "CP1254"}, {"l5", "CP1254"}, {"cp1255", "CP1255"}, {"windows-1255", "CP1255"},
    {"cp1256", "CP1256"}, {"windows-1256", "CP1256"}, {"cp1257", "CP1257"}, {"windows-1257", "CP1257"},
    {"cp1258", "CP1258"}, {"windows-1258", "CP1258"}, {"chinese", "GBK"}, {"gb2312", "GBK"}, {"gbk", "GBK"},
    {"x-gbk", "GBK"}, {"gb18030", "GB18030"}, {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"shift_jis", "SHIFT_JIS"}, {"sjis", "SHIFT_JIS"}, {"ms_kanji", "SHIFT_JIS"}, {"windows-31j", "SHIFT_JIS"},
    {"euc-kr", "EUC-KR"}, {"korean", "EUC-KR"}, {"windows-949", "EUC-KR"}, {"utf-16be", "UTF-16BE"},
    {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
};

// windows-1252 as the Encoding Standard's index has it: the five bytes the
// code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1
// controls of the same number, where iconv would refuse them.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        append_utf8(out, b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : char32_t{b});
    }
    return out;
}

std::string convert(std::string_view bytes, std::string_view encoding) {
    if (encoding == "CP1252") return decode_windows_1252(bytes);
    if (auto decoded = platform::decode_to_utf8(bytes, encoding)) return std::move(*decoded);
    return common::to_utf8_lossy(bytes);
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
    if (slash == std::string_view::npos || !is_token(input.substr(0, slash))) return std::nullopt;
    MimeType mime;
    mime.type = common::to_lower(input.substr(0, slash));
    input.remove_prefix(slash + 1);
    std::string_view subtype = input.substr(0, input.find(';'));
    input.remove_prefix(subtype.size());
    while (!subtype.empty() && http_space(subtype.back())) subtype.remove_suffix(1);
    if (!is_token(subtype)) return std::nullopt;
    mime.subtype = common::to_lower(subtype);

    // Each round starts at a ";" (or the end); every round consumes at least it.
    while (!input.empty()) {
        input.remove_prefix(1);
        while (!input.empty() && http_space(input.front())) input.remove_prefix(1);
        const auto name_end = input.find_first_of(";=");
        const std::string name = common::to_lower(input.substr(0, name_end));
        input.remove_prefix(name_end == std::string_view::npos ? input.size() : name_end);
        if (!input.empty()) {
            if (input.front() == ';') continue;
            input.remove_prefix(1);  // "="
        }
        if (input.empty()) break;
        std::string value;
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
            if (raw.empty()) continue;
            value = raw;
        }
        const bool known = std::any_of(mime.parameters.begin(), mime.parameters.end(),
                                       [&](const auto& p) { return p.first == name; });
        if (is_token(name) && quoted_string_token(value) && !known) mime.parameters.emplace_back(name, std::move(value));
    }
    return mime;
}

std::optional<std::string> charset_of(std::string_view content_type) {
    const auto mime = parse_mime_type(content_type);
    if (!mime) return std::nullopt;
    for (const auto& [name, value] : mime->parameters) {
        if (name == "charset") return value;
    }
    return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
    if (label) {
        const std::string key = lower_trimmed(*label);
        for (const auto& [name, encoding] : kLabels) {
            if (name == key) return convert(bytes, encoding);
        }
    }
    std::string_view utf8 = bytes;
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);  // a UTF-8 BOM is not content
    return common::to_utf8_lossy(utf8);
}

}  // namespace qz::http
