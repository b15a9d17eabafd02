// The real executable as a Linux service: started from a console, under the stand-in service
// manager, stopped while its child runs, with its port taken, and unable to make its threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "test_support.hpp"

extern char** environ;

namespace keso::test {
namespace {

const std::string CONSOLE_LINE =
    "Error: Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could not connect to the "
    "service controller.\" })\n";

// A process run as another user, under a limit on that user's processes and threads, in a
// network namespace of its own (with its loopback up), so that its port is not the machine's.
struct Confinement {
  uid_t user;
  rlim_t process_limit;
};

// A step of the confined process that failed: its name on standard error, and exit 127.
[[noreturn]] void fail(const char* step) {
  (void)!write(2, step, std::strlen(step));
  _exit(127);
}

// The confined process's own steps between fork and exec; only system calls, as the test may
// have threads.
[[noreturn]] void confine_and_exec(const Confinement& confinement, char* const argv[], char* const env[]) {
  if (unshare(CLONE_NEWNET) != 0) fail("unshare");
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &loopback) != 0) fail("loopback");
  loopback.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &loopback) != 0) fail("loopback up");
  const rlimit limit{confinement.process_limit, confinement.process_limit};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) fail("setrlimit");
  if (setgroups(0, nullptr) != 0 || setresgid(confinement.user, confinement.user, confinement.user) != 0 ||
      setresuid(confinement.user, confinement.user, confinement.user) != 0)
    fail("setuid");
  execve(argv[0], argv, env);
  fail("execve");
}

// A process with its standard output and error on pipes.
class Process {
 public:
  Process(std::vector<std::string> args, bool with_notify_socket_env = true,
          std::optional<Confinement> confinement = std::nullopt) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if ((with_notify_socket_env || std::string_view(*e).rfind("NOTIFY_SOCKET=", 0) != 0) &&
          (!confinement || std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0))
        env.push_back(*e);
    // Under AddressSanitizer: its leak check at exit needs a thread of its own, which the limit
    // denies.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    std::string confined_asan_options =
        std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":detect_leaks=0";
    if (confinement) env.push_back(confined_asan_options.data());
    env.push_back(nullptr);
    if (confinement) {
      pid_ = fork();
      EXPECT_GE(pid_, 0);
      if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        confine_and_exec(*confinement, argv.data(), env.data());
      }
    } else {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
      posix_spawn_file_actions_destroy(&actions);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `text` or the time runs out.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually([&] {
      pump(0);
      return out_text_.find(text) != std::string::npos;
    }, limit);
  }

  // Waits for the exit and drains both pipes; the exit code, or -1 on a time-out.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = eventually([&] {
      pump(0);
      return waitpid(pid_, &status, WNOHANG) == pid_;
    }, limit);
    if (!ended) return -1;
    pid_ = -1;
    while (pump(100)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  bool pump(int timeout_ms) {
    bool got = false;
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

TEST(Host, StartedFromAConsoleWritesOneLineAndExits1) {
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--install", "x"}}) {
    std::vector<std::string> args = {KESO_SERVICE_EXE};
    args.insert(args.end(), extra.begin(), extra.end());
    Process service(args, false);
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_EQ(service.err(), CONSOLE_LINE);
    EXPECT_EQ(service.out(), "");
  }
}

TEST(Host, StopEndsTheServiceAndLeavesTheChildRunning) {
  Process manager({KESO_SERVICE_MANAGER, KESO_SERVICE_EXE});
  ASSERT_TRUE(manager.wait_for_output("ready pid=")) << manager.err();
  const pid_t service = std::stoi(manager.out().substr(manager.out().find("pid=") + 4));

  const auto pid_file = std::filesystem::temp_directory_path() / ("keso-host-test-" + std::to_string(getpid()));
  const std::string body =
      "[\"" + helper_program("child_script") + "\",\"v:NOTIFY_SOCKET p:" + to_hex(pid_file.string()) + " w\"]";
  EXPECT_EQ(fetch(HttpMode::http11, "127.0.0.1", 47890, "POST", "/start", {}, body).body, "");
  std::uint64_t child = 0;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> child); }));
  // The service manager's socket is the service's alone. The line was written before the pid
  // file, but the service may not have read it from the pipe yet.
  std::string logs;
  EXPECT_TRUE(eventually([&] { return !(logs = fetch(HttpMode::http11, "127.0.0.1", 47890, "GET", "/logs").body).empty(); }));
  EXPECT_EQ(logs, "NOTIFY_SOCKET unset\n");

  // The parameter-change control changes nothing.
  kill(service, SIGHUP);
  EXPECT_EQ(fetch(HttpMode::http2, "127.0.0.1", 47890, "GET", "/ping").body, "2024125");

  kill(manager.pid(), SIGTERM);
  EXPECT_EQ(manager.wait_exit(), 0);
  EXPECT_NE(manager.out().find("stopping\n"), std::string::npos) << manager.out();
  EXPECT_NE(manager.out().find("exited code=0\n"), std::string::npos) << manager.out();
  EXPECT_TRUE(process_alive(child));
  kill(static_cast<pid_t>(child), SIGKILL);
  std::filesystem::remove(pid_file);
}

TEST(Host, TakenPortIsReportedAndNeverRunning) {
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of the tests before may still sit in TIME_WAIT on the port; a listening socket
  // takes it all the same, and no second one can bind it while it listens.
  const int on = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  Process manager({KESO_SERVICE_MANAGER, KESO_SERVICE_EXE});
  EXPECT_EQ(manager.wait_exit(), 1);
  EXPECT_EQ(manager.out().find("ready"), std::string::npos) << manager.out();
  EXPECT_NE(manager.err().find("error binding to 127.0.0.1:47890: error creating server listener: "
                               "Address already in use (os error 98)\n"),
            std::string::npos)
      << manager.err();
  close(blocker);
}

// The tasks (threads included) whose real user is `user`: what counts against its RLIMIT_NPROC.
rlim_t tasks_of_user(uid_t user) {
  rlim_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      if (std::stoul(line.substr(4)) == user) {
        for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", ignored)) {
          (void)task;
          ++count;
        }
      }
      break;
    }
  }
  return count;
}

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  return static_cast<unsigned>(CPU_COUNT(&allowed));
}

// A service that cannot make its threads says why and fails its start; before, it reported
// ready and then died of an uncaught exception as it made its workers. Root ignores the limit,
// so the service runs as a user id of its own, one that no process on this machine has.
TEST(Host, ThreadsThatCannotBeMadeFailTheStartAndNeverReportReady) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user in a namespace of its own";
  const uid_t user = 3'000'000'000u + static_cast<uid_t>(getpid());
  // Counted against the limit: the manager, the service's main thread, its service-main thread
  // and one worker per processor it may use.
  const unsigned workers = usable_processors();
  const struct {
    const char* what;
    rlim_t tasks_allowed;  // beyond what the user already runs
  } cases[] = {
      {"the service-main thread cannot be made", 2},
      {"the last worker cannot be made", 2 + workers},
  };
  const std::string line = "Error: Winapi(Os { code: " + std::to_string(EAGAIN) +
                           ", kind: Uncategorized, message: \"" + std::strerror(EAGAIN) + "\" })\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Process manager({KESO_SERVICE_MANAGER, KESO_SERVICE_EXE}, true,
                    Confinement{user, tasks_of_user(user) + c.tasks_allowed});
    EXPECT_EQ(manager.wait_exit(), 1);
    EXPECT_EQ(manager.out().find("ready"), std::string::npos) << manager.out();
    EXPECT_EQ(manager.err(), line + "keso-service-manager: the service ended before it reported ready\n");
    const auto ready = manager.out().find("ready pid=");
    if (ready != std::string::npos) kill(std::stoi(manager.out().substr(ready + 10)), SIGKILL);
  }
}

}  // namespace
}  // namespace keso::test
