// Response bodies in the encodings a source portal may name, as the WHATWG
// Encoding Standard decodes them: every label it lists, byte-order marks,
// and one bad code unit costing one replacement character.
#include "http/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qz::http {
namespace {

// Labels of the Encoding Standard besides the ones the common names use;
// each must reach its encoding, not fall back to UTF-8.
TEST(Charset, EveryLabelOfTheStandardNamesItsEncoding) {
    const struct {
        std::string_view label, bytes, text;
    } cases[] = {
        {"shift-jis", "\x82\xA0", "あ"},
        {"x-sjis", "\x82\xA0", "あ"},
        {"csshiftjis", "\x82\xA0", "あ"},
        {"ms932", "\x82\xA0", "あ"},
        {"ks_c_5601-1987", "\xC7\xD1", "한"},
        {"ksc5601", "\xC7\xD1", "한"},
        {"cseuckr", "\xC7\xD1", "한"},
        {"csgb2312", "\xC4\xE3", "你"},
        {"gb_2312-80", "\xC4\xE3", "你"},
        {"csbig5", "\xA4\xA4", "中"},
        {"csiso2022jp", "\x1B$BF|K\\\x1B(B", "日本"},
        {"iso8859-9", "\xFD", "ı"},
        {"iso_8859-9", "\xFD", "ı"},
        {"csisolatin5", "\xFD", "ı"},
        {"iso_8859-7", "\xC1", "Α"},
        {"iso_8859-5", "\xB0", "А"},
        {"l6", "\xA1", "Ą"},
        {"iso8859-13", "\xC0", "Ą"},
        {"x-cp1254", "\xFD", "ı"},
        {"x-mac-cyrillic", "\x80", "А"},
        {"unicode", std::string_view("A\0\xE4\0", 4), "Aä"},
        {"ucs-2", std::string_view("A\0\xE4\0", 4), "Aä"},
        {"csunicode", std::string_view("A\0\xE4\0", 4), "Aä"},
        {"unicodefffe", std::string_view("\0A\0\xE4", 4), "Aä"},
        {"x-user-defined", "a\x80", "a\uF780"},
        // The replacement encoding: the whole body is one U+FFFD.
        {"iso-2022-kr", "hello", "\uFFFD"},
        {"hz-gb-2312", "hello", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label;
}

// One unpaired surrogate or one bad GB18030 sequence is one U+FFFD; the
// text after it decodes as it would without it.
TEST(Charset, OneBadCodeUnitCostsOneCharacter) {
    const struct {
        std::string_view label, bytes, text;
    } cases[] = {
        {"utf-16le", std::string_view("A\0\0\xD8" "B\0C\0", 8), "A\uFFFDBC"},
        {"utf-16le", std::string_view("A\0\0\xDC" "B\0C\0", 8), "A\uFFFDBC"},
        {"utf-16be", std::string_view("\0A\xD8\0\0B\0C", 8), "A\uFFFDBC"},
        {"utf-16le", std::string_view("A\0B", 3), "A\uFFFD"},
        // "gbk" is decoded with the GB18030 decoder, four-byte sequences included.
        {"gbk", "\x94\x39\xFC\x36", "😀"},
        {"gb18030", "\x94\x39\xFC\x36", "😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label;
}

// The multi-byte encodings decode by the standard's indexes: Shift_JIS keeps
// ASCII as ASCII (a backslash in JSON stays a backslash) and knows the NEC
// and IBM rows, EUC-KR is the Korean code page with every Hangul syllable,
// and GB18030 takes 0x80 as the euro sign.
TEST(Charset, MultiByteEncodingsFollowTheStandardsIndexes) {
    const struct {
        std::string_view label, bytes, text;
    } cases[] = {
        {"shift_jis", R"({"a":"x\"y~"})", R"({"a":"x\"y~"})"},
        {"shift_jis", "\x87\x40", "①"},
        {"shift_jis", "\xFB\xFC", "髙"},
        {"euc-kr", "\x81\x41", "갂"},
        {"gb18030", "\x80", "€"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label << " " << c.bytes;
}

// A byte-order mark is not content, and it names the encoding in place of
// the label: a page reading JSON needs the text to start with the JSON.
TEST(Charset, ByteOrderMarksAreNotContent) {
    const struct {
        std::optional<std::string_view> label;
        std::string_view bytes, text;
    } cases[] = {
        {"utf-16", std::string_view("\xFF\xFE{\0}\0", 6), "{}"},
        {"utf-16be", std::string_view("\xFE\xFF\0{\0}", 6), "{}"},
        {"utf-16le", std::string_view("\xFE\xFF\0{\0}", 6), "{}"},
        {"iso-8859-1", "\xEF\xBB\xBF{}", "{}"},
        {std::nullopt, std::string_view("\xFF\xFE{\0}\0", 6), "{}"},
        {"utf-8", "\xEF\xBB\xBF{\"a\":\"caf\xC3\xA9\"}", "{\"a\":\"caf\u00e9\"}"},
        {std::nullopt, "\xEF\xBB\xBF" "bad \xFF", "bad \uFFFD"},
    };
    // A body no longer needed becomes its text in place: the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << (c.label ? *c.label : "(none)");
        EXPECT_EQ(decode_text_in_place(std::string(c.bytes), c.label), c.text) << (c.label ? *c.label : "(none)");
    }
}

}  // namespace
}  // namespace qz::http
