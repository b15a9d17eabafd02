// What a launched child starts with, against a parent that has set everything that must not pass
// on (launch_probe reports it), and the launch failures of programs the system will not run.
#include "os/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launch_support.hpp"
#include "os/system_error.hpp"
#include "test_support.hpp"

namespace keso::os {
namespace {

void on_signal(int) {}

// The launching side as a service might leave it: signals blocked on the launching thread,
// some ignored, some caught, descriptors open without close-on-exec, and the descriptor limit
// raised from a lower soft limit. All of it is put back at the end.
class UnfriendlyParent {
 public:
  static constexpr int blocked[] = {SIGUSR1, SIGTERM, 40};  // 40: a real-time signal
  static constexpr int ignored[] = {SIGPIPE, SIGUSR2, SIGINT};
  static constexpr int caught[] = {SIGALRM, SIGWINCH};
  static constexpr rlim_t lowered_soft_limit = 256;

  UnfriendlyParent() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : blocked) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &mask_before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction handle {};
    handle.sa_handler = on_signal;
    for (const int signal : ignored) sigaction(signal, &ignore, &actions_before_[signal]);
    for (const int signal : caught) sigaction(signal, &handle, &actions_before_[signal]);
    // Inheritable descriptors, one of them at a high number.
    for (int i = 0; i < 2; ++i) extra_.push_back(::open("/dev/null", O_RDONLY));
    extra_.push_back(::fcntl(extra_.front(), F_DUPFD, 200));
    int fds[2];
    if (::pipe(fds) == 0) extra_.insert(extra_.end(), {fds[0], fds[1]});
    ::getrlimit(RLIMIT_NOFILE, &limit_before_);
    if (limit_before_.rlim_max > lowered_soft_limit) {
      const rlimit lowered{lowered_soft_limit, limit_before_.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    raise_descriptor_limit();
  }
  UnfriendlyParent(const UnfriendlyParent&) = delete;
  UnfriendlyParent& operator=(const UnfriendlyParent&) = delete;
  ~UnfriendlyParent() {
    ::setrlimit(RLIMIT_NOFILE, &limit_before_);
    for (const int fd : extra_)
      if (fd >= 0) ::close(fd);
    for (auto& [signal, action] : actions_before_) sigaction(signal, &action, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  }

  // The soft limit the child should get: the one before the raise.
  std::string child_limits() const {
    const rlim_t soft = limit_before_.rlim_max > lowered_soft_limit ? lowered_soft_limit : limit_before_.rlim_cur;
    return std::to_string(soft) + " " + std::to_string(limit_before_.rlim_max);
  }
  const std::vector<int>& extra() const { return extra_; }

 private:
  sigset_t mask_before_;
  std::map<int, struct sigaction> actions_before_;
  std::vector<int> extra_;
  rlimit limit_before_{};
};

// The probe's report, by name.
std::map<std::string, std::string> probe_report(const std::string& output) {
  std::map<std::string, std::string> report;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t lf = output.find('\n', at);
    const std::string line = output.substr(at, lf - at);
    const std::size_t space = line.find(' ');
    report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return report;
}

// Descriptors 0 and 1 reach the child as the parent has them; 2 is the pipe.
std::string expected_descriptors() {
  std::string fds;
  for (int fd = 0; fd < 2; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds += std::to_string(fd) + ",";
  }
  return fds + "2";
}

TEST(LaunchChild, StartsWithNothingOfTheLaunchingSide) {
  const UnfriendlyParent parent;
  for (const int fd : parent.extra()) ASSERT_GE(fd, 0);
  LaunchedChild child = test::launch(test::helper_program("launch_probe"), "x");
  ASSERT_TRUE(child.process.is_valid());
  const test::Drained output = test::drain(child.standard_error);
  EXPECT_EQ(child.process.wait(), (ExitStatus{false, 0, false})) << output.bytes;
  const auto report = probe_report(output.bytes);
  const struct {
    const char* name;
    std::string value;
  } rows[] = {
      {"mask", "0"},                       // no signal blocked
      {"ignored", "-"},                    // none ignored: not SIGPIPE, not any other
      {"caught", "-"},                     // the exec drops handlers in any case
      {"nofile", parent.child_limits()},  // the limit from before the parent raised its own
      {"fds", expected_descriptors()},     // nothing beyond 0-2, close-on-exec or not
      {"fd2", "wronly"},                   // the pipe: blocking, not appending, kept across exec
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = report.find(row.name);
    ASSERT_NE(found, report.end()) << output.bytes;
    EXPECT_EQ(found->second, row.value);
  }
}

// A program the system will not run fails the launch with the system's own text and code, and
// leaves nothing behind.
TEST(LaunchChild, ProgramsTheSystemWillNotRunFailWithItsError) {
  char name[] = "/tmp/keso-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string directory = name;
  const auto write_file = [&](const std::string& file, const std::string& text, mode_t mode) {
    const std::string path = directory + "/" + file;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string subdirectory = directory + "/a-directory";
  ::mkdir(subdirectory.c_str(), 0755);
  const struct {
    std::string path, text;
  } cases[] = {
      {subdirectory, "Permission denied (os error 13)"},
      {write_file("not-executable", "#!/bin/sh\nexit 0\n", 0644), "Permission denied (os error 13)"},
      {write_file("no-interpreter-line", "exit 0\n", 0755), "Exec format error (os error 8)"},
  };
  const std::size_t handles_before = test::open_handle_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = launch_child(c.path, "x");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.text);
  }
  EXPECT_EQ(test::open_handle_count(), handles_before);
  std::system(("rm -rf '" + directory + "'").c_str());
}

}  // namespace
}  // namespace keso::os
