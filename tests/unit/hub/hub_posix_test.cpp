// What only Linux lets a test arrange: a peak-memory reading and a task limit.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "hub/capture.hpp"
#include "hub_support.hpp"
#include "test_support.hpp"

namespace keso {
namespace {

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// A child that never ends its line: the service keeps at most an entry's worth of it unfinished,
// and the logs at most LOG_CAPACITY entries.
TEST(HubMemory, AnEndlessLineStaysBounded) {
  const std::pair<const char*, std::string> cases[] = {
      {"one endless line", "x"},
      {"progress redrawn with CR", "progress 42%\r"},
  };
  constexpr long total = 64L << 20;
  for (const auto& [name, pattern] : cases) {
    auto hub = test::make_hub();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const long before = test::status_kib("VmRSS");
    ASSERT_EQ(hub->start_child({test::helper_program("child_script"),
                                "b:" + std::to_string(total) + ":" + test::to_hex(pattern)}),
              "");
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(hub->current_child_id().value_or(0)); })) << name;
    hub->stop_child();  // takes in the rest and ends the capture
    const auto logs = hub->collect_logs();
    EXPECT_LE(logs->size(), LOG_CAPACITY * (MAX_ENTRY_SIZE + 2)) << name;
    EXPECT_GT(logs->size(), (LOG_CAPACITY - 1) * MAX_ENTRY_SIZE) << name;
    // Every entry but the last is a full one, and its text is what the child wrote.
    const std::string first = logs->substr(0, MAX_ENTRY_SIZE + 1);
    EXPECT_EQ(first.back(), '\n') << name;
    EXPECT_EQ(first.find_first_not_of(pattern), MAX_ENTRY_SIZE) << name;
    if (!sanitized()) {
      // The logs themselves (6.5 MB, twice while a reader holds the joined copy) plus slack.
      EXPECT_LT(test::status_kib("VmHWM") - before, 40 * 1024) << name;
    }
  }
}

// Under a task limit a launch fails like any other; the service neither crashes nor loses its
// ability to launch once the limit allows it again.
TEST(HubLimits, TaskLimitGivesALaunchErrorNotACrash) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only an unprivileged user is held to the limit.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    test::TestHub hub;
    // The hub's runtime thread exists; from now on no new task of this user may start.
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(12);
    std::string failure;
    for (int i = 0; i < 20; ++i) failure = hub.start_child({test::helper_program("child_script"), "w"});
    if (failure.find("(os error 11)") == std::string::npos) _exit(13);
    if (hub.collect_logs()->find(failure) == std::string::npos) _exit(14);
    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(15);
    _exit(hub.start_child({test::helper_program("child_script"), "x:0"}).empty() ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the hub ended abnormally, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child that ends by itself is reaped as it ends: no zombie waits for the next command, and
// its number is never signalled afterwards.
TEST(HubChild, EndsByItselfAndIsReapedAtOnce) {
  test::TestHub hub;
  for (const auto& [script, status] : std::vector<std::pair<std::string, os::ExitStatus>>{{"x:3", {false, 3}}, {"k:9", {true, 9}}}) {
    const CommandOutcome started = hub.start({test::helper_program("child_script"), script});
    const ChildState exited{ChildState::Phase::exited, started.child.pid, status};
    ASSERT_TRUE(test::eventually([&] { return hub.view().child == exited; })) << child_field_value(hub.view().child);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(started.child.pid))) << "not reaped";
    EXPECT_EQ(hub.stop().child, exited);
  }
}

}  // namespace
}  // namespace keso
