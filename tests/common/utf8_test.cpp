/*
 * Checks that UTF-8 validation rejects truncated, surrogate and overlong sequences, and that lossy
 * conversion puts one U+FFFD in place of each bad sequence.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(Utf8, ValidTextPassesAndBadBytesBecomeReplacementCharacters) {
    EXPECT_TRUE(common::is_valid_utf8("Grüße \xF0\x9F\x98\x80"));
    EXPECT_FALSE(common::is_valid_utf8("\xC3"));          // truncated
    EXPECT_FALSE(common::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(common::is_valid_utf8("\xC0\xAF"));      // overlong
    // Literals are split so the greedy hex escape stops before b.
    EXPECT_EQ(common::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(common::to_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one subpart, one U+FFFD
    EXPECT_EQ(common::to_utf8_lossy("M\xFC" "ller"), "M\xEF\xBF\xBDller");
}

}  // namespace
}  // namespace qz
