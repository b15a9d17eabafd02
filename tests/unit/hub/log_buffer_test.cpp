#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hub/log_buffer.hpp"

namespace keso {
namespace {

TEST(LogBuffer, JoinsEntriesWithOneLineFeedBetween) {
  struct Case {
    std::vector<std::string> pushed;
    std::string collected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"x"}, "x\n"},
      {{"a", "b"}, "a\n\nb\n"},
      {{"a", "", "b"}, "a\n\n\n\nb\n"},
      {{"cr\r", "in\nner"}, "cr\r\n\nin\nner\n"},  // stored as given
  };
  for (const auto& c : cases) {
    LogBuffer logs;
    for (const auto& text : c.pushed) logs.push_line(text);
    EXPECT_EQ(*logs.collect_logs(), c.collected);
    EXPECT_EQ(*logs.collect_logs(), c.collected) << "collecting must not change the buffer";
  }
}

TEST(LogBuffer, KeepsTheNewestHundredInOrder) {
  LogBuffer logs;
  for (int i = 1; i <= 250; ++i) logs.push_line(std::to_string(i));
  std::string expected;
  for (int i = 151; i <= 250; ++i) expected += (i == 151 ? "" : "\n") + std::to_string(i).append("\n");
  EXPECT_EQ(*logs.collect_logs(), expected);
}

TEST(LogBuffer, ReadersShareOneSnapshotUntilTheNextPush) {
  LogBuffer logs;
  logs.push_line("a");
  const auto first = logs.collect_logs();
  EXPECT_EQ(logs.collect_logs(), first);  // the same text, not a copy
  logs.push_line("b");
  const auto second = logs.collect_logs();
  EXPECT_NE(second, first);
  EXPECT_EQ(*first, "a\n");  // a reader's snapshot stays as it was
  EXPECT_EQ(*second, "a\n\nb\n");
}

TEST(LogBuffer, ConcurrentPushesNeverInterleaveWithinAnEntry) {
  LogBuffer logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) logs.push_line(std::string(50, static_cast<char>('a' + t)));
      (void)logs.collect_logs();
    });
  for (auto& thread : threads) thread.join();
  const std::string all = *logs.collect_logs();
  std::size_t entries = 0;
  for (std::size_t pos = 0; pos < all.size(); pos += 52, ++entries) {
    const std::string entry = all.substr(pos, 51);
    EXPECT_EQ(entry, std::string(50, entry[0]) + "\n");
  }
  EXPECT_EQ(entries, LOG_CAPACITY);
}

}  // namespace
}  // namespace keso
