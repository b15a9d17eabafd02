#include <gtest/gtest.h>

#include <vector>

#include "api/request/conditions.hpp"

namespace keso {
namespace {

std::vector<http::HeaderField> fields(std::string_view name, std::vector<std::string_view> values) {
  std::vector<http::HeaderField> out;
  for (auto value : values) out.push_back({name, value});
  return out;
}

TEST(Conditions, IfNoneMatchNamesTheTagByWeakComparison) {
  const struct {
    std::vector<std::string_view> values;
    bool names;
  } cases[] = {
      {{"\"1-2-3\""}, true},
      {{"W/\"1-2-3\""}, true},
      {{"*"}, true},
      {{" \"a\" , W/\"1-2-3\""}, true},
      {{",,\"1-2-3\","}, true},
      {{"\"a\"", "\"1-2-3\""}, true},  // two fields are one list
      {{"\"1-2-3"}, false},
      {{"1-2-3"}, false},
      {{"\"a\" \"1-2-3\""}, false},  // not a list
      {{"\"1-2-3\"x"}, false},
      {{"w/\"1-2-3\""}, false},  // W/ is case-sensitive
      {{""}, false},
      {{"\"1-2-\""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    EXPECT_EQ(none_match_names(fields("If-None-Match", c.values), "\"1-2-3\""), c.names);
  }
  EXPECT_FALSE(has_none_match(fields("if-match", {"*"})));
  EXPECT_FALSE(none_match_names(fields("if-match", {"*"}), "\"1-2-3\""));
}

// One list that cannot be read is ignored whole, wherever the fault stands in it: never read in
// part, whichever order its elements come in.
TEST(Conditions, AnIfNoneMatchThatIsNotAListIsIgnoredWhole) {
  const std::vector<std::vector<std::string_view>> unreadable = {
      {"\"1-2-3\", garbage"}, {"garbage, \"1-2-3\""}, {"\"1-2-3\"", "garbage"}, {"garbage", "\"1-2-3\""},
      {"\"a\" \"1-2-3\""},   {"1-2-3"},
  };
  for (const auto& values : unreadable) {
    SCOPED_TRACE(testing::PrintToString(values));
    EXPECT_FALSE(none_match_names(fields("If-None-Match", values), "\"1-2-3\""));
    EXPECT_FALSE(has_none_match(fields("If-None-Match", values)));
  }
  for (const std::vector<std::string_view>& readable : {std::vector<std::string_view>{"\"a\""}, {"*"}, {" * "}, {""}})
    EXPECT_TRUE(has_none_match(fields("If-None-Match", readable))) << readable[0];
}

TEST(Conditions, PreferWaitIsReadAmongOtherPreferences) {
  const struct {
    std::vector<std::string_view> values;
    std::optional<long> seconds;
  } cases[] = {
      {{"wait=10"}, 10},
      {{"WAIT = 5"}, 5},
      {{"return=minimal, wait=3"}, 3},
      {{"respond-async; x=\"a, wait=9\", wait=4"}, 4},
      {{"handling=lenient", "wait=\"7\""}, 7},
      {{"wait=0"}, 0},
      {{"wait=99999999999999999999"}, 1l << 30},
      {{"wait"}, std::nullopt},
      {{"wait="}, std::nullopt},
      {{"wait=-1"}, std::nullopt},
      {{"wait=1.5"}, std::nullopt},
      {{"waiting=4"}, std::nullopt},
      {{"x=\"unclosed, wait=4"}, std::nullopt},
      {{"wait=1\xc3\xa9"}, std::nullopt},  // not a word: not applied, rather than read as 1
      {{"wait=1x"}, std::nullopt},
      {{"wait=1é, wait=2"}, 2},
      {{"wait=2 ; x=y"}, 2},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    const auto wait = preferred_wait(fields("Prefer", c.values));
    ASSERT_EQ(wait.has_value(), c.seconds.has_value());
    if (wait) {
      EXPECT_EQ(wait->count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace keso
