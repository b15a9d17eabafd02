#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/system_error.hpp"
#include "hub/child_slot.hpp"
#include "test_support.hpp"

namespace keso {
namespace {

namespace fs = std::filesystem;

class ChildSlotTest : public ::testing::Test {
 protected:
  ~ChildSlotTest() override { slot_.stop_child(); }
  LogBuffer logs_;
  ChildSlot slot_{logs_};
};

TEST_F(ChildSlotTest, ChildReceivesExactlyOneArgument) {
  const std::vector<std::string> args = {
      "",           "two words",    "tab\there",  "a \"quoted\" word", "back\\slash",   "trailing\\",
      "trail\\\\",  "\\\"",         "a\\\\\"b",   "caf\xC3\xA9 \xE2\x82\xAC", "%PATH% & | < > ^", "'single'",
  };
  for (const auto& arg : args) {
    LogBuffer logs;
    ChildSlot slot(logs);
    ASSERT_EQ(slot.start_child({test::helper_program("print_args"), arg}), "");
    const std::string expected = "1\n\n" + test::to_hex(arg) + "\n";
    EXPECT_TRUE(test::eventually([&] { return logs.collect_logs() == expected; }))
        << "arg [" << arg << "] arrived as " << logs.collect_logs();
    slot.stop_child();
  }
}

TEST_F(ChildSlotTest, LaunchFailuresAnswerAndLogTheSameText) {
  struct Case {
    std::string path, arg, text;
  };
  const std::string missing = (fs::temp_directory_path() / "keso-no-such-program").string();
  const Case cases[] = {
      {missing, "x", os::os_error_text(2)},
      {"", "x", "program path has no file name"},
      {"dir/", "x", "program path has no file name"},
      {"keso-no-such-program-anywhere", "x", "program not found"},
      {test::helper_program("child_script"), std::string("a\0b", 3), "nul byte found in provided data"},
  };
  std::string expected_logs;
  for (const auto& c : cases) {
    EXPECT_EQ(slot_.start_child({c.path, c.arg}), c.text) << c.path;
    expected_logs += (expected_logs.empty() ? "" : "\n") + c.text + "\n";
    EXPECT_EQ(slot_.held_child_id(), std::nullopt);
  }
  EXPECT_EQ(logs_.collect_logs(), expected_logs);
}

TEST_F(ChildSlotTest, StartEndsThePreviousChildBeforeReturning) {
  ASSERT_EQ(slot_.start_child({test::helper_program("child_script"), "w"}), "");
  const auto first = slot_.held_child_id().value();
  ASSERT_TRUE(test::process_alive(first));
  ASSERT_EQ(slot_.start_child({test::helper_program("child_script"), "w"}), "");
  EXPECT_FALSE(test::process_alive(first));  // terminated and reaped, not merely signalled
  const auto second = slot_.held_child_id().value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(test::process_alive(second));
  // A failed launch also ends the held child.
  EXPECT_EQ(slot_.start_child({"", ""}), "program path has no file name");
  EXPECT_FALSE(test::process_alive(second));
}

TEST_F(ChildSlotTest, StopIsHarmlessWhenEmptyOrAfterTheChildEnded) {
  EXPECT_EQ(slot_.stop_child(), "");
  EXPECT_EQ(slot_.stop_child(), "");
  ASSERT_EQ(slot_.start_child({test::helper_program("child_script"), "x:7"}), "");
  const auto id = slot_.held_child_id().value();
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(id); }));
  EXPECT_EQ(slot_.stop_child(), "");
  EXPECT_EQ(slot_.held_child_id(), std::nullopt);
}

TEST_F(ChildSlotTest, ConcurrentStartsAndStopsLeaveOnlyTheHeldChildAlive) {
  const fs::path dir = fs::temp_directory_path() / ("keso-pids-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        if ((i + t) % 4 == 3) {
          slot_.stop_child();
        } else {
          const std::string file = (dir / (std::to_string(t) + "-" + std::to_string(i))).string();
          slot_.start_child({test::helper_program("child_script"), "p:" + test::to_hex(file) + " w"});
        }
      }
    });
  for (auto& thread : threads) thread.join();

  const auto read_ids = [&] {
    std::set<std::uint64_t> ids;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::uint64_t id = 0;
      if (std::ifstream(entry.path()) >> id) ids.insert(id);
    }
    return ids;
  };
  const auto held = slot_.held_child_id();
  if (held) {
    ASSERT_TRUE(test::eventually([&] { return read_ids().count(*held) == 1; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let any stray child show itself
  for (const auto id : read_ids()) EXPECT_EQ(test::process_alive(id), held && id == *held) << id;
  slot_.stop_child();
  if (held) {
    EXPECT_FALSE(test::process_alive(*held));
  }
  fs::remove_all(dir);
}

TEST_F(ChildSlotTest, ManyCyclesLeakNoHandles) {
  const auto cycle = [&] {
    slot_.start_child({test::helper_program("child_script"), "e:" + test::to_hex("hi\n") + " w"});
    slot_.stop_child();
  };
  for (int i = 0; i < 10; ++i) cycle();  // warm up lazily created system state
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = test::open_handle_count();
  for (int i = 0; i < 200; ++i) cycle();
  // Capture threads close their pipe ends once they see the end of the stream.
  EXPECT_TRUE(test::eventually([&] { return test::open_handle_count() <= before; }))
      << before << " -> " << test::open_handle_count();
}

}  // namespace
}  // namespace keso
