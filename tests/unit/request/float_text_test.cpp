#include "api/request/float_text.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace keso {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

class ShortestFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(ShortestFloatTest, LaysOutShortestDigits) { EXPECT_EQ(shortest_float_text(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Values, ShortestFloatTest,
    testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{1.5, "1.5"}, FloatCase{-2.0, "-2.0"},
                    FloatCase{1e15, "1000000000000000.0"}, FloatCase{1.5e15, "1500000000000000.0"},
                    FloatCase{9007199254740993.0, "9007199254740992.0"},  // 16 digits, no fraction
                    FloatCase{1e16, "1e16"}, FloatCase{1.25e16, "1.25e16"}, FloatCase{1e100, "1e100"},
                    FloatCase{123.456, "123.456"}, FloatCase{0.1, "0.1"}, FloatCase{0.001, "0.001"},
                    FloatCase{1e-5, "0.00001"}, FloatCase{-1.5e-5, "-0.000015"}, FloatCase{1e-7, "1e-7"},
                    FloatCase{1.5e-7, "1.5e-7"}, FloatCase{0.1 + 0.2, "0.30000000000000004"},
                    FloatCase{5e-324, "5e-324"},
                    FloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"}));

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class QuotedTextTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedTextTest, EscapesWhatDoesNotPrint) { EXPECT_EQ(quoted_text(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Values, QuotedTextTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain 'text'", R"("plain 'text'")"},
                    QuoteCase{"\"\\", R"("\"\\")"}, QuoteCase{"\n\r\t", R"("\n\r\t")"},
                    QuoteCase{std::string("\0", 1), R"("\0")"}, QuoteCase{"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
                    QuoteCase{"\b\f", R"("\u{8}\u{c}")"}, QuoteCase{"/", R"("/")"},
                    QuoteCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                    QuoteCase{"\xC2\x85\xE2\x80\xA8", R"("\u{85}\u{2028}")"}));

}  // namespace
}  // namespace keso
