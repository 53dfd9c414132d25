#include "common/ascii.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

// Only A–Z and a–z change case; every other byte stays, whatever the
// locale, so that UTF-8 and Latin-1 bytes of names and labels are never altered.
TEST(Ascii, OnlyAsciiLettersChangeCase) {
    EXPECT_EQ(common::to_lower("Content-Type: TEXT/Html; CHARSET=UTF-8"), "content-type: text/html; charset=utf-8");
    EXPECT_EQ(common::to_upper("dicomdir_01.dcm"), "DICOMDIR_01.DCM");
    EXPECT_EQ(common::to_lower("\xC4\xD6\xDC \xC3\x84"), "\xC4\xD6\xDC \xC3\x84");  // Latin-1 ÄÖÜ, UTF-8 Ä
    EXPECT_EQ(common::to_upper("\xE4\xF6\xFC \xC3\xA4"), "\xE4\xF6\xFC \xC3\xA4");  // Latin-1 äöü, UTF-8 ä
    EXPECT_EQ(common::to_lower("@[`{"), "@[`{");  // the neighbours of the letter ranges

    EXPECT_TRUE(common::iequals("DicomDir", "DICOMDIR"));
    EXPECT_FALSE(common::iequals("DICOMDIR", "DICOMDI"));
    EXPECT_FALSE(common::iequals("\xC4", "\xE4"));
    EXPECT_FALSE(common::iequals("@", "`"));
}

}  // namespace
}  // namespace qz
