// The process layer against real children, on both platforms.
#include "os/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch_support.hpp"
#include "os/system_error.hpp"
#include "test_support.hpp"

namespace keso::os {
namespace {

using namespace std::string_literals;
using test::drain;
using test::helper_program;
using test::launch;
using test::reported_arguments;

TEST(LaunchChild, TheOneArgumentArrivesUnchanged) {
  const std::string arguments[] = {
      "",
      " ",
      "two words",
      "\ttab",
      "say \"hi\"",
      "\"",
      "\"\"",
      "\\",
      "a\\\"b",
      "a\\\\\"b",
      "trailing\\",
      "trailing two\\\\",
      "\\\\server\\share\\",
      "C:\\Program Files\\x\\",
      "%PATH% & echo injected | more ^ <in >out",
      "*?[]{}$HOME`id`",
      "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89",
  };
  for (const std::string& arg : arguments) {
    SCOPED_TRACE(::testing::PrintToString(arg));
    LaunchedChild child = launch(helper_program("print_args"), arg);
    const auto output = drain(child.standard_error);
    EXPECT_TRUE(output.ended) << output.error.message();
    EXPECT_EQ(reported_arguments(output.bytes), std::vector<std::string>{arg});
    child.process.wait();
  }
}

TEST(LaunchChild, RefusalsBeforeLaunchingAnswerWithTheirText) {
  const std::string missing_in_directory = test::helper_directory() + "keso-no-such-program";
  const struct {
    std::string path, arg, text;
  } cases[] = {
      {"", "x", "program path has no file name"},
      {test::helper_directory(), "x", "program path has no file name"},
      {"keso-no-such-program-anywhere", "x", "program not found"},
      {"keso\0bad"s, "x", "nul byte found in provided data"},
      {helper_program("print_args") + "\0"s, "x", "strings passed to WinAPI cannot contain NULs"},
      {helper_program("print_args"), "x\0y"s, "nul byte found in provided data"},
      // Not found by the system: its own message and code.
      {missing_in_directory, "x", os_error_text(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    auto result = launch_child(c.path, c.arg);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.text);
  }
}

TEST(LaunchChild, StandardErrorReachesThePipeUntilTheChildExits) {
  const struct {
    std::string script, stderr_bytes;
  } cases[] = {
      {"e:6869 e:0a", "hi\n"},
      {"e:610d0a e:620a s:50 e:63", "a\r\nb\nc"},
      {"o:6f7574", ""},  // standard output is inherited, not captured
      {"x:3", ""},
      {"n:4000:50", test::repeated(std::string(49, 'x') + "\n", 4000)},  // far more than the pipe holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    LaunchedChild child = launch(helper_program("child_script"), c.script);
    const auto output = drain(child.standard_error);
    EXPECT_TRUE(output.ended) << output.error.message();
    EXPECT_TRUE(output.bytes == c.stderr_bytes)
        << output.bytes.size() << " bytes: " << ::testing::PrintToString(output.bytes.substr(0, 80));
    child.process.wait();
  }
}

TEST(LaunchChild, TerminateEndsTheChildAndWaitReturns) {
  LaunchedChild child = launch(helper_program("child_script"), "w");
  ASSERT_TRUE(child.process.is_valid());
  EXPECT_TRUE(test::process_alive(child.process.id()));
  child.process.terminate();
  child.process.wait();
  EXPECT_FALSE(test::process_alive(child.process.id()));
  EXPECT_TRUE(drain(child.standard_error).ended);
  // Ended and reaped already: both are harmless again.
  child.process.terminate();
  child.process.wait();
}

// wait() says the termination ended the child only when it did: a child that had ended by itself
// keeps its own code, even when terminate() came before its end was looked at.
TEST(LaunchChild, WaitSaysWhetherTheTerminationEndedTheChild) {
  LaunchedChild running = launch(helper_program("child_script"), "w");
  running.process.terminate();
  EXPECT_TRUE(running.process.wait().by_termination);

  for (const std::uint32_t code : {3u, 1u}) {  // 1 is also the code a termination leaves
    SCOPED_TRACE(code);
    LaunchedChild child = launch(helper_program("child_script"), "x:" + std::to_string(code));
    const std::uint64_t id = child.process.id();
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(id); }));
    child.process.terminate();
    EXPECT_EQ(child.process.wait(), (ExitStatus{false, code, false}));
  }
}

TEST(LaunchChild, ManyLaunchesLeaveNoHandleBehind) {
  auto cycle = [] {
    LaunchedChild child = launch(helper_program("child_script"), "w");
    child.process.terminate();
    child.process.wait();
    drain(child.standard_error);
  };
  cycle();  // first use may open handles that stay (loaded libraries, caches)
  const std::size_t before = test::open_handle_count();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 200; ++i) cycle();
  // One leaked handle per launch would show as 200.
  EXPECT_LE(test::open_handle_count(), before + 10);
}

}  // namespace
}  // namespace keso::os
