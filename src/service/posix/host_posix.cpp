// The service host over the Linux service manager's protocol: NOTIFY_SOCKET stands in for the
// dispatcher connection, READY=1 for SERVICE_RUNNING, SIGTERM/SIGINT for the stop control and
// SIGHUP for the parameter-change control.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/process.hpp"
#include "os/system_error.hpp"
#include "service/host.hpp"

namespace keso {
namespace {

constexpr std::uint32_t FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

int notify_fd = -1;

bool connect_notify_socket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return false;
  }
  notify_fd = fd;
  // The service's own channel: a launched child must not speak to the manager in its name.
  ::unsetenv("NOTIFY_SOCKET");
  return true;
}

bool notify(std::string_view message) {
  return ::send(notify_fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

}  // namespace

std::string service_error_message(std::uint32_t code) {
  if (code == FAILED_SERVICE_CONTROLLER_CONNECT) return "The service process could not connect to the service controller.";
  return os::system_message(code);
}

namespace platform {

std::optional<ServiceError> register_control_handler() { return std::nullopt; }  // signals, below

std::optional<ServiceError> report_running() {
  if (!notify("READY=1")) return ServiceError::os(static_cast<std::uint32_t>(errno));
  return std::nullopt;
}

void report_stop_pending() { notify("STOPPING=1"); }

// The manager learns of a clean stop from STOPPING=1 and the exit code; a failure names its errno.
void report_stopped(std::uint32_t exit_code) {
  if (exit_code != 0) notify("ERRNO=" + std::to_string(exit_code));
}

// The processors this process may run on: a service confined to fewer CPUs (taskset, cgroup
// cpusets) gains nothing from more threads than it can run at once.
unsigned processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

std::optional<ServiceError> start_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const auto run = [](void* argument) -> void* {
    const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
    (*task)();
    return nullptr;
  };
  pthread_t thread;
  if (const int error = ::pthread_create(&thread, nullptr, run, owned.get()))
    return ServiceError::os(static_cast<std::uint32_t>(error));
  owned.release();
  ::pthread_detach(thread);
  return std::nullopt;
}

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report_failure_event(std::string_view) {}  // the journal already keeps standard error

void flush_standard_output_if_free() {
  if (::ftrylockfile(stdout) == 0) {
    ::fflush_unlocked(stdout);
    ::funlockfile(stdout);
  }
}

void release_socket_library() {}

std::uint32_t unexpected_end_code() { return ENOTRECOVERABLE; }

void exit_process(int code) { ::_exit(code); }

}  // namespace platform

int service_entry() {
  if (!to_wide_string(SERVICE_NAME)) {
    platform::write_standard_error(error_line(ServiceError{ServiceError::ArgumentHasNulByte{"service name"}}));
    return 1;
  }
  if (!connect_notify_socket()) {
    platform::write_standard_error(error_line(ServiceError::os(FAILED_SERVICE_CONTROLLER_CONNECT)));
    return 1;
  }
  // Blocked before any thread exists, so every thread inherits the mask and only the
  // dispatcher loop below receives the controls. Children get a clean mask (process layer).
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigaddset(&controls, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  os::raise_descriptor_limit();

  // The service-main thread. Without it the service cannot start: it says why, as a failed
  // start of the runtime's threads does.
  if (auto error = platform::start_thread(run_service_main)) {
    platform::write_standard_error(error_line(*error));
    return 1;
  }
  for (;;) {
    int received = 0;
    if (::sigwait(&controls, &received) != 0) continue;
    handle_control(received == SIGHUP ? CONTROL_PARAMCHANGE : CONTROL_STOP);
  }
}

}  // namespace keso
