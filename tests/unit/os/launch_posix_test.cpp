// The process layer against real children: what only POSIX has, signals.
#include "os/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "launch_support.hpp"
#include "test_support.hpp"

namespace keso::os {
namespace {

// A child that a signal ended before terminate() was called ended on its own account, even when
// that signal was SIGKILL; one that terminate() ended did not.
TEST(LaunchChild, ASignalEndsTheChildByTheTerminationOnlyWhenItSentIt) {
  const struct {
    std::string script;
    bool terminate_first;
    ExitStatus status;
  } cases[] = {
      {"w", true, {true, SIGKILL, true}},
      {"k:" + std::to_string(SIGKILL), false, {true, SIGKILL, false}},
      {"k:" + std::to_string(SIGTERM), false, {true, SIGTERM, false}},
      {"x:0", false, {false, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    LaunchedChild child = test::launch(test::helper_program("child_script"), c.script);
    const std::uint64_t id = child.process.id();
    if (!c.terminate_first) {
      ASSERT_TRUE(test::eventually([&] { return !test::process_alive(id); }));
    }
    child.process.terminate();
    EXPECT_EQ(child.process.wait(), c.status);
  }
}

}  // namespace
}  // namespace keso::os
