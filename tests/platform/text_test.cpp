#include "http/charset.hpp"
#include "platform/text.hpp"

#include "platform/support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qz::platform {
namespace {

using namespace std::string_view_literals;

// Wine decodes no GB18030 (code page 54936); Windows does.
constexpr int kWineLacksIt = 1;


// One table for every platform: the same label and bytes give the same text,
// whichever converter the platform has.
TEST(Text, EveryPlatformDecodesTheLabelsAlike) {
    const struct {
        std::string_view label;
        std::string_view bytes;
        std::string_view text;
        int lacking = 0;  // the one converter that decodes these bytes otherwise
    } cases[] = {
        {"ibm866", "\x80\xAF", "Ап"},
        {"iso-8859-2", "\xB1\xE6\xA3", "ąćŁ"},
        {"iso-8859-3", "\xA1\xFD", "Ħŭ"},
        {"iso-8859-4", "\xA1\xBF", "Ąŋ"},
        {"iso-8859-5", "\xB0\xEF", "Ая"},
        {"iso-8859-6", "\xC7\xE4", "ال"},
        {"iso-8859-7", "\xC1\xF4\xE9", "Ατι"},
        {"iso-8859-8", "\xE0\xFA", "את"},
        {"iso-8859-10", "\xA1\xBD", "Ą―"},
        {"iso-8859-13", "\xA1\xFF", "”’"},
        {"iso-8859-14", "\xA1\xFF", "Ḃÿ"},
        {"iso-8859-15", "\xA4\xBC", "€Œ"},
        {"iso-8859-16", "\xA4\xAA", "€Ș"},
        {"koi8-r", "\xC1\xC2\xF7", "абВ"},
        {"koi8-u", "\xA4\xB4", "єЄ"},
        {"macintosh", "\x80\xA5", "Ä•"},
        {"windows-874", "\xA1\xE0", "กเ"},
        {"windows-1250", "\x8A\xB9", "Šą"},
        {"windows-1251", "\xCF\xF0\xE8", "При"},
        {"windows-1253", "\xC1\xE2", "Αβ"},
        {"windows-1254", "\xD0\xFE", "Ğş"},
        {"windows-1255", "\xE0\xE1", "אב"},  // the last letter too
        {"windows-1256", "\xC7\xE1", "ال"},
        {"windows-1257", "\xC0\xFE", "Ąž"},
        {"windows-1258", "\xC3\xE3", "Ăă"},
        {"gbk", "\xC4\xE3\xBA\xC3", "你好"},
        {"gb18030", "\xC4\xE3\x81\x30\x81\x30", "你\u0080", kWineLacksIt},
        {"big5", "\xA4\xA4\xA4\xE5", "中文"},
        {"euc-jp", "\xC6\xFC\xCB\xDC", "日本"},
        {"shift_jis", "\x93\xFA\x96\x7B", "日本"},
        {"iso-2022-jp", "\x1B$BF|K\\\x1B(B", "日本"},
        {"iso-2022-jp", "a\x1B(J\\\x1B(I\x31\x1B(B~", "a¥ｱ~"},
        {"iso-2022-jp", "\x1B(B\x1B(Ba\x1B$B\x30", "\uFFFDa\uFFFD"},
        {"euc-kr", "\xC7\xD1\xB1\xDB", "한글"},
        {"utf-16le", "A\x00\x3D\xD8\x00\xDE"sv, "A😀"},
        {"utf-16be", "\x00" "A\xD8\x3D\xDE\x00"sv, "A😀"},
        // A byte that does not decode is one U+FFFD, and decoding goes on.
        {"shift_jis", "\x82\xA0\x82", "あ\uFFFD"},
        {"shift_jis", "\x82\x20x", "\uFFFD x"},
        {"gbk", "\xC4\xE3\x80\xFF\xC4", "你€\uFFFD\uFFFD"},
        {"euc-kr", "A\xC7", "A\uFFFD"},
        {"utf-16le", "A\x00" "B"sv, "A\uFFFD"},
        // Unknown labels leave the bytes as UTF-8.
        {"x-no-such-label", "Gr\xC3\xBC\xFF", "Grü\uFFFD"},
    };
    for (const auto& c : cases) {
        if (c.lacking == kWineLacksIt && test::under_wine()) continue;
        EXPECT_EQ(http::decode_text(c.bytes, c.label), c.text) << c.label;
    }
}

TEST(Text, UnknownConvertersAnswerNothing) {
    EXPECT_EQ(decode_to_utf8("abc", "NO-SUCH-ENCODING"), std::nullopt);
    EXPECT_EQ(decode_to_utf8("", "ISO-8859-2"), "");
}

}  // namespace
}  // namespace qz::platform
