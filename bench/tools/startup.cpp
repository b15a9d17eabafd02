// Start-up time: starts the service N times the way the service manager does (own session,
// NOTIFY_SOCKET set) and times each from just before the spawn to its READY=1; each run is then
// stopped with SIGTERM and reaped before the next. PORT must be free before every start.
//
//   bench_startup SERVICE PORT N
// Prints one "startup_ns=N rss_kib=N" line per run, the RSS read 300 ms after READY=1.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace keso::bench;

// Read from /proc rather than by connecting: a connect to a loopback port that nothing listens
// on can pick that port as its own, connect to itself and hold the port.
bool port_in_use(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stol(local.substr(colon + 1), nullptr, 16) == port && state == "0A")
        return true;
    }
  }
  return false;
}

long vm_rss_kib(pid_t pid) {
  const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const auto at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: bench_startup SERVICE PORT N");
  const std::string service = argv[1];
  const int port = static_cast<int>(to_long(argv[2], "PORT"));
  const long runs = to_long(argv[3], "N");

  char dir_template[] = "/tmp/keso-bench-startup-XXXXXX";
  if (!::mkdtemp(dir_template)) die_errno("mkdtemp");
  const std::string socket_path = std::string(dir_template) + "/notify";
  Fd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::bind(notify.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die_errno("bind");

  std::vector<std::string> env_text{"NOTIFY_SOCKET=" + socket_path};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 14) != "NOTIFY_SOCKET=") env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = service;
  char* child_argv[] = {program.data(), nullptr};

  int status_code = 0;
  for (long i = 0; i < runs && status_code == 0; ++i) {
    const auto free_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_in_use(port)) {
      if (std::chrono::steady_clock::now() > free_by) die("the port stays in use");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const std::int64_t started = now_ns();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, service.c_str(), nullptr, &attr, child_argv, env.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) die("posix_spawn: " + std::string(std::strerror(rc)));
    bool ready = false;
    while (!ready) {
      pollfd fds{notify.get(), POLLIN, 0};
      if (::poll(&fds, 1, 10000) <= 0) {
        std::fprintf(stderr, "bench: no READY=1 within 10 s\n");
        status_code = 1;
        break;
      }
      char message[512];
      const ssize_t n = ::recv(notify.get(), message, sizeof message, 0);
      if (n > 0 && std::string_view(message, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos)
        ready = true;
    }
    const std::int64_t elapsed = now_ns() - started;
    long rss_kib = -1;
    if (ready) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      rss_kib = vm_rss_kib(pid);
    }
    ::kill(pid, status_code == 0 ? SIGTERM : SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ready) std::printf("startup_ns=%lld rss_kib=%ld\n", static_cast<long long>(elapsed), rss_kib);
    std::fflush(stdout);
  }
  ::unlink(socket_path.c_str());
  ::rmdir(dir_template);
  return status_code;
}
