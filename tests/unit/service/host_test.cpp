// The shared service host with the platform replaced by a recorder. Each case runs in a process
// of its own, as the host's state is process-wide and its end is the end of the process; that
// process writes one line per platform call to a pipe, and its exit code is the host's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/host.hpp"

namespace keso {
namespace {

int events_fd = -1;
std::optional<ServiceError> registration_failure, running_failure;
// The thread start, counted from 1, that fails (with code 11); 0 for none.
unsigned failing_thread = 0;
std::atomic<unsigned> threads_started{0};

std::mutex mutex;
std::condition_variable changed;
bool running = false, stop_sent = false, handler_returned = false;

void record(std::string line) {
  line += '\n';
  (void)::write(events_fd, line.data(), line.size());
}

void wait_for(const bool& flag) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
}

void set(bool& flag) {
  {
    std::lock_guard lock(mutex);
    flag = true;
  }
  changed.notify_all();
}

}  // namespace

namespace platform {

std::optional<ServiceError> register_control_handler() {
  record("register");
  return registration_failure;
}

std::optional<ServiceError> report_running() {
  record("running");
  if (running_failure) return running_failure;
  set(running);
  return std::nullopt;
}

void report_stop_pending() { record("stop pending"); }

void report_stopped(std::uint32_t exit_code) {
  // A handler that waited for the end of the service would hold this back until the time-out,
  // and its "returned" line would come after this one.
  bool sent;
  {
    std::lock_guard lock(mutex);
    sent = stop_sent;
  }
  if (sent) wait_for(handler_returned);
  record("stopped " + std::to_string(exit_code));
}

// More workers than most machines have CPUs, so that races show under TSan anywhere.
unsigned processor_count() { return 8; }

std::optional<ServiceError> start_thread(std::function<void()> body) {
  if (++threads_started == failing_thread) return ServiceError::os(11);
  std::thread(std::move(body)).detach();
  return std::nullopt;
}

void write_standard_error(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  record("stderr " + std::string(text));
}

void report_failure_event(std::string_view text) { record("event " + std::string(text)); }

void flush_standard_output_if_free() {}
void release_socket_library() {}
std::uint32_t unexpected_end_code() { return 9999; }

void exit_process(int code) {
  record("exit " + std::to_string(code));
  ::_exit(code);
}

}  // namespace platform

std::string service_error_message(std::uint32_t code) { return "text of " + std::to_string(code); }

namespace {

// What the dispatcher's thread does in the cases that send controls.
void send_control(std::uint32_t control) {
  if (control == CONTROL_STOP) set(stop_sent);
  const std::uint32_t result = handle_control(control);
  record("control " + std::to_string(control) + " answered " + std::to_string(result));
  if (control == CONTROL_STOP) set(handler_returned);
}

struct Outcome {
  std::vector<std::string> events;
  int exit_code = -1;
};

// Runs `scenario` in a child process, which must end by itself.
Outcome run_in_child(const std::function<void()>& scenario) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    events_fd = fds[1];
    scenario();
    for (;;) ::pause();  // the service-main thread ends the process
  }
  ::close(fds[1]);
  Outcome outcome;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the host did not end; so far:\n" << text;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (std::size_t start = 0; start < text.size();) {
    const auto lf = text.find('\n', start);
    outcome.events.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return outcome;
}

using Events = std::vector<std::string>;

TEST(ServiceHost, StopReportsPendingReturnsAndThenTheServiceMainThreadEndsWithZero) {
  const Outcome outcome = run_in_child([] {
    std::thread(run_service_main).detach();
    wait_for(running);
    send_control(CONTROL_INTERROGATE);
    send_control(CONTROL_PARAMCHANGE);
    send_control(CONTROL_STOP);
  });
  EXPECT_EQ(outcome.events, (Events{"register", "running", "control 4 answered 0", "control 6 answered 120",
                                    "stop pending", "control 1 answered 0", "stopped 0", "exit 0"}));
  EXPECT_EQ(outcome.exit_code, 0);
}

// The stop ends the accept loop while clients keep connecting; under TSan a stop that touched the
// listener from another thread than the loop's was reported in about one stop in three.
TEST(ServiceHost, StopWhileClientsConnectIsClean) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const Outcome outcome = run_in_child([] {
      std::thread(run_service_main).detach();
      wait_for(running);
      std::atomic<int> connected{0};
      std::thread([&connected] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(47890);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // From another loopback address: once the listener has closed, a connection from an
        // ephemeral port that happens to be 47890 would connect to itself and hold the port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        for (;;) {  // until the process ends
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++connected;
          ::close(fd);
        }
      }).detach();
      while (connected.load() < 50) std::this_thread::yield();
      send_control(CONTROL_STOP);
    });
    EXPECT_EQ(outcome.events, (Events{"register", "running", "stop pending", "control 1 answered 0", "stopped 0", "exit 0"}));
    EXPECT_EQ(outcome.exit_code, 0);
    if (HasFailure()) break;
  }
}

TEST(ServiceHost, StopBeforeTheServiceRunsEndsItWithoutRunning) {
  const Outcome outcome = run_in_child([] {
    send_control(CONTROL_STOP);
    std::thread(run_service_main).detach();
  });
  EXPECT_EQ(outcome.events, (Events{"stop pending", "control 1 answered 0", "register", "stopped 0", "exit 0"}));
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(ServiceHost, EveryFailureIsReportedAsStoppedWithItsCodeAndOneEvent) {
  const struct {
    const char* what;
    std::optional<ServiceError> registration, running;
    unsigned failing_thread;
    Events events;
  } cases[] = {
      {"registration fails", ServiceError::os(1234), std::nullopt, 0,
       {"register",
        "event the service ended on a failure: Os { code: 1234, kind: Uncategorized, message: \"text of 1234\" }",
        "stopped 1234", "exit 1"}},
      {"the running report fails", std::nullopt, ServiceError::os(5), 0,
       {"register", "running",
        "event the service ended on a failure: Os { code: 5, kind: Uncategorized, message: \"text of 5\" }",
        "stopped 5", "exit 1"}},
      {"the name cannot be converted", ServiceError{ServiceError::ArgumentHasNulByte{"service name"}}, std::nullopt, 0,
       {"register",
        "event the service ended on a failure: Os { code: 9999, kind: Uncategorized, message: \"text of 9999\" }",
        "stopped 9999", "exit 1"}},
      // The last of the eight workers: all of them are made before the service says it runs.
      {"a worker cannot be made", std::nullopt, std::nullopt, 8,
       {"register", "stderr Error: Winapi(Os { code: 11, kind: Uncategorized, message: \"text of 11\" })",
        "event the service ended on a failure: Os { code: 11, kind: Uncategorized, message: \"text of 11\" }",
        "stopped 11", "exit 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run_in_child([&] {
      registration_failure = c.registration;
      running_failure = c.running;
      failing_thread = c.failing_thread;
      std::thread(run_service_main).detach();
    });
    EXPECT_EQ(outcome.events, c.events);
    EXPECT_EQ(outcome.exit_code, 1);
  }
}

TEST(ServiceHost, TakenPortIsWrittenAndReportedAsStoppedWithTheSocketError) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The stops under connecting clients above leave the service's side of their connections in
  // TIME_WAIT on the port; a listening socket takes it all the same, and no second one can bind it.
  const int on = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  const Outcome outcome = run_in_child([] { std::thread(run_service_main).detach(); });
  ::close(blocker);
  // The Event Log gets the very line standard error gets, and only that one event.
  const std::string line =
      "error binding to 127.0.0.1:47890: error creating server listener: Address already in use (os error 98)";
  EXPECT_EQ(outcome.events, (Events{"register", "stderr " + line, "event " + line, "stopped 98", "exit 1"}));
  EXPECT_EQ(outcome.exit_code, 1);
}

}  // namespace
}  // namespace keso
