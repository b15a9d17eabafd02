// A child program for the launch tests: reports on standard error what it was given, one
// "name value" line each, before doing anything that could change it:
//   mask HEX          the blocked signals, bit N-1 for signal N
//   ignored N,N,...   signals whose disposition is SIG_IGN ("-" for none)
//   caught N,N,...    signals with a handler ("-" for none)
//   nofile SOFT HARD  the RLIMIT_NOFILE limits
//   fds N,N,...       the open descriptors below 1024
//   fd2 FLAGS         descriptor 2: its access mode and any of append, nonblock, cloexec
// Signals 32 and 33 are the C library's own, and are left out.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The kernel's own layout: the C library's sigaction refuses the signals it keeps for itself.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

std::string joined(const std::string& list) { return list.empty() ? "-" : list.substr(1); }

}  // namespace

int main() {
  std::string report;
  std::uint64_t mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, sizeof mask);
  char line[128];
  std::snprintf(line, sizeof line, "mask %llx\n", static_cast<unsigned long long>(mask));
  report += line;

  std::string ignored, caught;
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == 32 || signal == 33) continue;
    KernelSigaction action{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof(std::uint64_t)) != 0) continue;
    if (action.handler == SIG_IGN) ignored += "," + std::to_string(signal);
    else if (action.handler != SIG_DFL) caught += "," + std::to_string(signal);
  }
  report += "ignored " + joined(ignored) + "\ncaught " + joined(caught) + "\n";

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  report += "nofile " + std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max) + "\n";

  std::string fds;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) fds += "," + std::to_string(fd);
  report += "fds " + joined(fds) + "\n";

  const int status = ::fcntl(2, F_GETFL);
  const int descriptor = ::fcntl(2, F_GETFD);
  std::string flags = (status & O_ACCMODE) == O_WRONLY ? "wronly" : (status & O_ACCMODE) == O_RDWR ? "rdwr" : "rdonly";
  if (status & O_APPEND) flags += " append";
  if (status & O_NONBLOCK) flags += " nonblock";
  if (descriptor & FD_CLOEXEC) flags += " cloexec";
  report += "fd2 " + flags + "\n";

  for (std::size_t at = 0; at < report.size();) {
    const ssize_t n = ::write(2, report.data() + at, report.size() - at);
    if (n <= 0) return 3;
    at += static_cast<std::size_t>(n);
  }
  return 0;
}
