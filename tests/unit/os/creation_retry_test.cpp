#include "os/creation_retry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace keso::os {
namespace {

// Each case: what the successive attempts give, and what the caller gets after how many.
TEST(CreationRetry, OnlyTheInternalErrorIsTriedAgainAndAtMostTwice) {
  constexpr std::uint32_t internal = creation_internal_error, not_found = 2, denied = 5;
  const struct {
    std::vector<std::uint32_t> attempts;
    std::uint32_t result;
    std::size_t made;
  } cases[] = {
      {{0}, 0, 1},
      {{not_found, 0}, not_found, 1},
      {{denied, 0}, denied, 1},
      {{internal, 0}, 0, 2},
      {{internal, internal, 0}, 0, 3},
      {{internal, not_found, 0}, not_found, 2},
      {{internal, internal, internal, 0}, internal, 3},
  };
  for (const auto& c : cases) {
    std::size_t made = 0;
    const std::uint32_t result = create_retrying([&] { return c.attempts.at(made++); });
    EXPECT_EQ(result, c.result) << "after " << c.attempts.size() << " planned attempts starting " << c.attempts[0];
    EXPECT_EQ(made, c.made) << "starting " << c.attempts[0];
  }
}

}  // namespace
}  // namespace keso::os
