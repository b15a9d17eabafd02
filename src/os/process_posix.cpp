#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "os/launch_checks.hpp"
#include "os/process.hpp"
#include "os/system_error.hpp"
#include "os/unique_fd.hpp"

extern char** environ;

// The C library's clone under the name a thread sanitizer does not take over: its clone models a
// fork and, in a child that shares the service's memory, would reset the sanitizer's state for
// the service itself.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace keso::os {
namespace {

bool is_executable_file(const std::string& candidate) {
  struct stat st;
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// A bare name is looked up in the absolute directories of PATH only: an empty or relative entry
// would mean the current directory, where anyone may have planted a program of that name.
std::optional<std::string> search_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Descriptors 0 to 2 are the child's; a pipe end must never land there even when the service
// was started with one of them closed.
int move_above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The child's half of a launch: it runs between the clone and the exec on a stack in the
// launching frame, sharing the service's memory while the launching thread waits (a vfork). So
// it makes raw system calls only and touches nothing but `setup` (a C library or sanitizer
// wrapper could do its bookkeeping on the service's behalf), and reports a failed step through
// `setup.error`.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int standard_error;            // the pipe's write end, to become descriptor 2
  const rlimit* descriptor_limit;  // or null: the limit stays as it is
  int error = 0;
};

// The kernel's own sigaction layout (rt_sigaction), so that the child calls no C library wrapper.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr int kernel_signal_count = 64;

__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child(void* argument) {
  auto& setup = *static_cast<ChildSetup*>(argument);
  // Every disposition to the default first: until the exec, a handler of the service would run
  // here, on the service's memory. Ignored signals too, which an exec would keep (posix_spawn
  // keeps them): a child must not start with the service's SIGPIPE or any other ignored. Then
  // the mask the service's thread had blocked.
  KernelSigaction default_action{};
  for (int signal = 1; signal <= kernel_signal_count; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP)
      ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(std::uint64_t));
  // dup3 (which every architecture has, unlike dup2) leaves close-on-exec clear on 2.
  long failed = ::syscall(SYS_dup3, setup.standard_error, 2, 0);
  // Both ends were made non-blocking; the child's, a description of its own, blocks again.
  if (failed >= 0) failed = ::syscall(SYS_fcntl, 2, F_SETFL, 0);
  // Nothing above 2 passes on, even a descriptor someone opened without close-on-exec (a library
  // of the service's, say). Before Linux 5.9 there is no such call: close-on-exec alone holds.
  if (failed >= 0 && ::syscall(SYS_close_range, 3u, ~0u, 0u) < 0 && errno != ENOSYS) failed = -1;
  if (failed >= 0 && setup.descriptor_limit)
    failed = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, setup.descriptor_limit, nullptr);
  if (failed >= 0) {
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, setup.program, setup.argv, setup.envp);
  }
  setup.error = errno != 0 ? errno : ECHILD;  // syscall() set the launching thread's errno
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Launches the child with the setup above; its pid and, where the kernel gives one, its
// process descriptor (-1 before Linux 5.2); or the error number of the clone or the exec.
struct Cloned {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

Cloned clone_child(ChildSetup& setup) {
  // The child's stack: the launching thread waits until the child has exec'd or exited.
  alignas(16) char stack[32 * 1024];
  // All signals blocked across the clone, so that none is handled in the child before it has
  // reset the dispositions; the raw call, since the C library's keeps some of its own unblocked.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t before = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &before, sizeof all);
  Cloned cloned;
  int flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD;
  cloned.pid = __clone(run_child, stack + sizeof stack, flags, &setup, &cloned.pidfd);
  if (cloned.pid < 0 && errno == EINVAL) {  // a kernel without process descriptors
    cloned.pidfd = -1;
    flags &= ~CLONE_PIDFD;
    cloned.pid = __clone(run_child, stack + sizeof stack, flags, &setup, nullptr);
  }
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof before);
  if (cloned.pid < 0) return Cloned{-1, -1, clone_error};
  if (setup.error != 0) {
    // The exec failed: the child has exited; reap it so that it leaves no zombie.
    int status = 0;
    while (::waitpid(cloned.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (cloned.pidfd >= 0) ::close(cloned.pidfd);
    return Cloned{-1, -1, setup.error};
  }
  return cloned;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      killed_(std::exchange(other.killed_, false)),
      status_(other.status_),
      end_watch_(std::move(other.end_watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_descriptor();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    killed_ = std::exchange(other.killed_, false);
    status_ = other.status_;
    end_watch_ = std::move(other.end_watch_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_descriptor(); }

bool ChildProcess::is_valid() const { return pid_ > 0; }

std::uint64_t ChildProcess::id() const { return static_cast<std::uint64_t>(pid_); }

namespace {

// Whether the child has ended (a zombie), without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return result == 0 && info.si_pid == pid;
}

// A SIGKILL ends the child by our hand only if we sent one; a child that had ended by then, or
// that another signal ended, ended on its own account.
ExitStatus status_of(int status, bool killed) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return {true, static_cast<std::uint32_t>(signal), killed && signal == SIGKILL};
  }
  return {false, static_cast<std::uint32_t>(WEXITSTATUS(status)), false};
}

}  // namespace

void ChildProcess::terminate() {
  // Until it is reaped the pid cannot be reused, so this never hits another process. A zombie
  // takes the signal without effect: it is not sent, so its own end is what its status says.
  if (pid_ <= 0 || reaped_ || killed_ || has_ended(pid_)) return;
  if (::kill(pid_, SIGKILL) == 0) killed_ = true;
}

ExitStatus ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status_of(status, killed_);
  close_descriptor();
  return status_;
}

bool ChildProcess::reap_if_ended() {
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  reaped_ = true;
  status_ = got == pid_ ? status_of(status, killed_) : ExitStatus{};
  close_descriptor();
  return true;
}

namespace {

// The soft limit before raise_descriptor_limit, for children; unset while it has not run.
std::optional<rlimit> children_descriptor_limit;

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) children_descriptor_limit = before;
}

struct Launcher {
  static ChildProcess make(pid_t pid, int pidfd) {
    ChildProcess child;
    child.pid_ = pid;
    // Without it (before Linux 5.2) ended() looks for the end and the wait blocks.
    child.pidfd_ = pidfd;
    return child;
  }
};

std::variant<LaunchedChild, std::string> launch_child(std::string_view path, std::string_view arg) {
  auto checked = check_program_path(path, "/");
  if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
  std::string program;
  if (std::get<ProgramPath>(checked) == ProgramPath::bare) {
    auto found = search_path(path);
    if (!found) return std::string("program not found");
    program = std::move(*found);
  } else {
    program = std::string(path);
  }
  if (auto refused = check_argument(arg)) return std::move(*refused);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return os_error_text(static_cast<std::uint32_t>(errno));
  UniqueFd read_end(move_above_stdio(fds[0]));
  UniqueFd write_end(move_above_stdio(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return os_error_text(static_cast<std::uint32_t>(errno));
  // The service's end is read without waiting before the runtime is given it; the child's end
  // blocks again in the child.

  std::string path_copy(path), arg_copy(arg);
  char* argv[] = {path_copy.data(), arg_copy.data(), nullptr};
  // A lowered limit is set between the clone and the exec: lowering it afterwards in a process
  // that already holds more descriptors would only stop it opening new ones past it.
  ChildSetup setup{program.c_str(), argv, environ, write_end.get(),
                   children_descriptor_limit ? &*children_descriptor_limit : nullptr};
  const Cloned cloned = clone_child(setup);
  if (cloned.pid < 0) return os_error_text(static_cast<std::uint32_t>(cloned.error));
  return LaunchedChild{Launcher::make(cloned.pid, cloned.pidfd), PipeReader(read_end.release())};
}

}  // namespace keso::os
