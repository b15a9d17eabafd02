/*
 * Checks that LogBuffer joins its entries into one text, keeps only the newest ones, and hands
 * readers a shared snapshot that stays fixed until the next push. It also checks that entries
 * pushed from several threads stay whole, and how entries are numbered. Each test builds its own
 * buffer and inspects it only through collect_logs, snapshot and next_entry.
 */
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
  // 250 pushes leave entries 151 to 250; every entry but the first gets the separating line feed
  // in front.
  for (int i = 151; i <= 250; ++i) expected += (i == 151 ? "" : "\n") + std::to_string(i).append("\n");
  EXPECT_EQ(*logs.collect_logs(), expected);
}

TEST(LogBuffer, ReadersShareOneSnapshotUntilTheNextPush) {
  LogBuffer logs;
  logs.push_line("a");
  const auto first = logs.collect_logs();
  // Comparing the shared pointers compares addresses, so this proves both reads got one object.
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
  // Each 50-byte entry takes 52 bytes: itself, its line feed and the separator. The last one has
  // no separator, so stepping by 52 still visits each whole entry.
  for (std::size_t pos = 0; pos < all.size(); pos += 52, ++entries) {
    const std::string entry = all.substr(pos, 51);
    EXPECT_EQ(entry, std::string(50, entry[0]) + "\n");
  }
  EXPECT_EQ(entries, LOG_CAPACITY);
}

TEST(LogBuffer, NumbersEntriesInTheOrderStored) {
  LogBuffer logs;
  using Numbers = std::pair<std::uint64_t, std::uint64_t>;  // first, next
  const auto numbers = [&] {
    const LogsSnapshot seen = logs.snapshot();
    EXPECT_EQ(seen.next, logs.next_entry());
    return Numbers(seen.first, seen.next);
  };
  EXPECT_EQ(numbers(), Numbers(0, 0));
  for (int i = 0; i < 3; ++i) logs.push_line("line");
  EXPECT_EQ(numbers(), Numbers(0, 3));
  // A block beyond the capacity: its first lines are numbered, though nobody can read them.
  std::string block;
  for (int i = 0; i < 150; ++i) block += std::to_string(i) + "\n";
  logs.push_lines(block, 150, false);
  EXPECT_EQ(numbers(), Numbers(53, 153));
  EXPECT_EQ(logs.collect_logs()->substr(0, 4), "50\n\n");
  logs.push_lines("a\nb", 2, true);
  EXPECT_EQ(numbers(), Numbers(55, 155));
}

}  // namespace
}  // namespace keso
