#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace kiv {
namespace {

struct Utf8Case {
    std::string input;
    bool valid;
    std::string repaired;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidatesAndRepairs) {
    EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().valid);
    EXPECT_EQ(to_valid_utf8(GetParam().input), GetParam().repaired);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    ::testing::Values(
        Utf8Case{"", true, ""},
        Utf8Case{"plain", true, "plain"},
        Utf8Case{"\xC3\xA9\xE2\x80\x94\xF0\x9F\xA6\x89", true, "\xC3\xA9\xE2\x80\x94\xF0\x9F\xA6\x89"},
        Utf8Case{"a\xFF" "b", false, "a" + kFffd + "b"},
        Utf8Case{"\xC0\xAF", false, kFffd + kFffd},                   // overlong slash
        Utf8Case{"\xED\xA0\x80", false, kFffd + kFffd + kFffd},       // encoded surrogate
        Utf8Case{"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        Utf8Case{"\xE2\x86", false, kFffd},                           // truncated: one maximal subpart
        Utf8Case{"\xE2\x86x", false, kFffd + "x"},
        Utf8Case{"\xF0\x9F\xA6", false, kFffd}));

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

struct TrimCase {
    const char* name;
    std::string input;
    std::string trimmed;
};

class TrimWhiteSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(GetParam().input), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimWhiteSpace,
    ::testing::Values(TrimCase{"Empty", "", ""},
                      TrimCase{"OnlySpaces", "   ", ""},
                      TrimCase{"AsciiControls", " \t\n\v\f\rhi\r\n", "hi"},
                      TrimCase{"InnerSpaceStays", "  h i  ", "h i"},
                      TrimCase{"NoBreakAndIdeographicSpace", "\xC2\xA0\xE3\x80\x80hi\xE3\x80\x80\xC2\xA0", "hi"},
                      TrimCase{"NextLineAndLineSeparator", "\xC2\x85hi\xE2\x80\xA8", "hi"},
                      TrimCase{"ZeroWidthSpaceIsNotWhiteSpace", "\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi"},
                      TrimCase{"NonAsciiLettersStay", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
                      TrimCase{"InvalidBytesStopTheTrim", " \xFF hi \xA0", "\xFF hi \xA0"},
                      TrimCase{"AllUnicodeSpaces",
                               "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx", "x"}),
    testing::CaseName());

}  // namespace
}  // namespace kiv
