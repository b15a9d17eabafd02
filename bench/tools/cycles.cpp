// The start/stop workload: N cycles of starting a child and stopping it, either through the
// service (POST /start then POST /stop over one keep-alive connection) or as a bare loop of
// posix_spawn, kill(SIGKILL) and waitpid of the same child.
//
//   bench_cycles service PORT PROGRAM ARG N
//   bench_cycles bare PROGRAM ARG N
// Prints "cycles=N ns=N", and for the bare loop "own_cpu_ns=N child_cpu_ns=N" (getrusage).
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace keso::bench;

void report(long cycles, std::int64_t elapsed) {
  std::printf("cycles=%ld ns=%lld\n", cycles, static_cast<long long>(elapsed));
}

long long cpu_ns(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ns = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

int bare_loop(const std::string& program, const std::string& arg, long cycles) {
  std::string path = program, argument = arg;
  char* argv[] = {path.data(), argument.data(), nullptr};
  const std::int64_t started = now_ns();
  for (long i = 0; i < cycles; ++i) {
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) die("posix_spawn: " + std::string(std::strerror(rc)));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) die_errno("waitpid");
  }
  report(cycles, now_ns() - started);
  std::printf("own_cpu_ns=%lld child_cpu_ns=%lld\n", cpu_ns(RUSAGE_SELF), cpu_ns(RUSAGE_CHILDREN));
  return 0;
}

int through_service(int port, const std::string& program, const std::string& arg, long cycles) {
  Connection connection(port);
  const std::string body = start_body(program, arg);
  const std::int64_t started = now_ns();
  for (long i = 0; i < cycles; ++i) {
    const Response start = connection.request("POST", "/start", body, "application/json");
    if (start.status != 200 || !start.body.empty()) die("start failed: " + start.body);
    const Response stop = connection.request("POST", "/stop");
    if (stop.status != 200) die("stop failed: " + stop.body);
  }
  report(cycles, now_ns() - started);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "service" && argc == 6)
    return through_service(static_cast<int>(to_long(argv[2], "PORT")), argv[3], argv[4], to_long(argv[5], "N"));
  if (mode == "bare" && argc == 5) return bare_loop(argv[2], argv[3], to_long(argv[4], "N"));
  die("usage: bench_cycles service PORT PROGRAM ARG N | bare PROGRAM ARG N");
}
