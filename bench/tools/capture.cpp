// The capture workload: how long a child takes to write COUNT lines of LEN bytes to its
// standard error, read either by a bare pipe reader here (8192-byte reads, discarded) or by the
// service (POST /start of the same child). The child times itself (bench_spew) and runs on CPU.
//
//   bench_capture pipe SPEW COUNT LEN DIR CPU
//   bench_capture service PORT SPEW COUNT LEN DIR CPU
// Prints "child_ns=N wall_ns=N": the child's own time to write everything, and the time from
// starting it to its result file (service) or to its exit (pipe); the bare reader adds its own
// CPU time, "reader_cpu_ns=N".
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace keso::bench;

std::string spew_arg(const std::string& count, const std::string& length, const std::string& result,
                     const std::string& cpu) {
  return count + " " + length + " " + result + " " + cpu;
}

long long result_ns(const std::string& path) {
  const auto text = read_file(path);
  if (!text) die("no result file " + path);
  return std::atoll(text->c_str());
}

int bare_pipe(const std::string& spew, const std::string& arg, const std::string& result) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die_errno("pipe2");
  Fd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::string program = spew, argument = arg;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const std::int64_t started = now_ns();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, spew.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("posix_spawn: " + std::string(std::strerror(rc)));
  write_end.reset();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno != EINTR) die_errno("read");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die_errno("waitpid");
  const std::int64_t wall = now_ns() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the child failed");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long long reader_cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000'000LL +
                               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  std::printf("child_ns=%lld wall_ns=%lld reader_cpu_ns=%lld\n", result_ns(result), static_cast<long long>(wall),
              reader_cpu);
  return 0;
}

int through_service(int port, const std::string& spew, const std::string& arg, const std::string& result) {
  Connection connection(port);
  const std::int64_t started = now_ns();
  const Response answer = connection.request("POST", "/start", start_body(spew, arg), "application/json");
  if (answer.status != 200 || !answer.body.empty()) die("start failed: " + answer.body);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access(result.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) die("the child did not finish within 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::int64_t wall = now_ns() - started;
  std::printf("child_ns=%lld wall_ns=%lld\n", result_ns(result), static_cast<long long>(wall));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pipe" && argc == 7) {
    const std::string result = std::string(argv[5]) + "/pipe-result";
    ::unlink(result.c_str());
    return bare_pipe(argv[2], spew_arg(argv[3], argv[4], result, argv[6]), result);
  }
  if (mode == "service" && argc == 8) {
    const std::string result = std::string(argv[6]) + "/service-result";
    ::unlink(result.c_str());
    return through_service(static_cast<int>(to_long(argv[2], "PORT")), argv[3],
                           spew_arg(argv[4], argv[5], result, argv[7]), result);
  }
  die("usage: bench_capture pipe SPEW COUNT LEN DIR CPU | service PORT SPEW COUNT LEN DIR CPU");
}
