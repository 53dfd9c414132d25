#include "http/charset.hpp"

#include "common/utf8.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

namespace qz::http {
namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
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

std::string convert(std::string_view bytes, std::string_view encoding) {
    iconv_t cd = iconv_open("UTF-8", std::string(encoding).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return to_utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[8192];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // A byte that does not decode: one replacement character, then go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view param = content_type.substr(semicolon + 1);
        semicolon = param.find(';');
        param = param.substr(0, semicolon);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_trimmed(param.substr(0, eq)) != "charset") continue;
        std::string value = lower_trimmed(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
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
    return to_utf8_lossy(utf8);
}

}  // namespace qz::http
