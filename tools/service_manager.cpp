// A stand-in for the Linux service manager, for ./run and the end-to-end tests: it creates the
// notify socket, starts the service in a session of its own with NOTIFY_SOCKET set, waits for
// READY=1, forwards Ctrl-C and SIGTERM to it as SIGTERM, and exits with the service's exit code.
//
//   keso-service-manager [--ready-timeout SECONDS] PROGRAM [ARGS...]
//
// It prints one line per event on standard output: "ready pid=N", "stopping", "exited code=N".
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Always returns 1, so callers can write return fail(...).
int fail(const std::string& message) {
  std::fprintf(stderr, "keso-service-manager: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int ready_timeout = 30;
  int first = 1;
  // The option is recognised only as the first argument. atoi returns 0 for a non-number, which
  // makes the deadline immediate.
  if (argc > 2 && std::string_view(argv[1]) == "--ready-timeout") {
    ready_timeout = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc) return fail("usage: keso-service-manager [--ready-timeout SECONDS] PROGRAM [ARGS...]");
  // Line buffering makes each event line reach a pipe reader as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  char dir_template[] = "/tmp/keso-service-manager-XXXXXX";
  if (!mkdtemp(dir_template)) return fail(std::string("cannot make the socket directory: ") + std::strerror(errno));
  const std::string dir = dir_template, socket_path = dir + "/notify";
  const auto cleanup = [&] {
    ::unlink(socket_path.c_str());
    ::rmdir(dir.c_str());
  };
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zeroed and at most size-1 bytes are copied, so sun_path stays NUL-terminated even
  // if the path is cut short.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (notify < 0 || ::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    cleanup();
    return fail(std::string("cannot create the notify socket: ") + std::strerror(errno));
  }

  // The signals are blocked before the fork, so none is lost before the loop reads them through
  // signalfd.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);

  const pid_t service = ::fork();
  if (service < 0) {
    cleanup();
    return fail(std::string("cannot start the service: ") + std::strerror(errno));
  }
  if (service == 0) {
    ::setsid();
    // A blocked mask survives execv, so the child clears it or it would never see SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    ::execv(argv[first], argv + first);
    // execv returns only on failure; 127 is the exit code the manager then reports.
    std::fprintf(stderr, "keso-service-manager: cannot run %s: %s\n", argv[first], std::strerror(errno));
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ready_timeout);
  bool ready = false, stop_sent = false;
  for (;;) {
    // The deadline applies only until READY=1; after that poll waits without limit.
    int timeout = -1;
    if (!ready) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd fds[] = {{notify, POLLIN, 0}, {signals, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n == 0 && !ready) {
      std::fprintf(stderr, "keso-service-manager: the service did not report ready within %d s; stopping it\n",
                   ready_timeout);
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
      cleanup();
      return 1;
    }
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      char message[4096];
      // One byte is kept free, and a datagram longer than the buffer is cut off. The text is then
      // split on newlines, one assignment per line.
      const ssize_t length = ::recv(notify, message, sizeof message - 1, 0);
      std::string_view text(message, length > 0 ? static_cast<std::size_t>(length) : 0);
      while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // READY=1 is printed only the first time; later copies are ignored.
        if (line == "READY=1" && !ready) {
          ready = true;
          std::printf("ready pid=%d\n", static_cast<int>(service));
        } else if (line == "STOPPING=1") {
          std::printf("stopping\n");
        } else if (line.substr(0, 6) == "ERRNO=") {
          std::printf("failed errno=%.*s\n", static_cast<int>(line.size() - 6), line.data() + 6);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
      }
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
        // Repeated Ctrl-C or SIGTERM sends no second signal.
        if (!stop_sent) ::kill(service, SIGTERM);
        stop_sent = true;
        continue;
      }
      // Any other signal here is SIGCHLD. WNOHANG avoids blocking if this child has not ended yet.
      int status = 0;
      const pid_t ended = ::waitpid(service, &status, WNOHANG);
      if (ended != service) continue;
      // A signal death maps to 128 plus the signal number, for example SIGKILL (9) gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::printf("exited code=%d\n", code);
      if (!ready) std::fprintf(stderr, "keso-service-manager: the service ended before it reported ready\n");
      cleanup();
      return code;
    }
  }
}
