#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "os/launch_checks.hpp"
#include "os/process.hpp"
#include "os/system_error.hpp"

extern char** environ;

namespace keso::os {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_),
      end_watch_(std::move(other.end_watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = other.status_;
    end_watch_ = std::move(other.end_watch_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::is_valid() const { return pid_ > 0; }

std::uint64_t ChildProcess::id() const { return static_cast<std::uint64_t>(pid_); }

void ChildProcess::terminate() {
  // Until it is reaped the pid cannot be reused, so this never hits another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

namespace {

ExitStatus status_of(int status) {
  if (WIFSIGNALED(status)) return {true, static_cast<std::uint32_t>(WTERMSIG(status))};
  return {false, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

}  // namespace

ExitStatus ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status_of(status);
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
  status_ = got == pid_ ? status_of(status) : ExitStatus{};
  return true;
}

bool ChildProcess::watch_end(const boost::asio::any_io_executor& executor, std::function<void(bool)> handler) {
  if (pid_ <= 0 || reaped_ || pidfd_ < 0 || end_watch_) return false;
  try {
    end_watch_ = std::make_unique<boost::asio::posix::stream_descriptor>(executor, pidfd_);
  } catch (const std::exception&) {
    return false;
  }
  pidfd_ = -1;  // the watch has it now, and closes it
  on_end_ = std::move(handler);
  wait_for_end();
  return true;
}

void ChildProcess::wait_for_end() {
  end_watch_->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return std::exchange(on_end_, {})(false);
    if (reap_if_ended()) return std::exchange(on_end_, {})(true);
    wait_for_end();
  });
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
  static ChildProcess make(pid_t pid) {
    ChildProcess child;
    child.pid_ = pid;
    // Not yet reaped, so the id is still this child's. Without it (before Linux 5.3) ended()
    // returns at once and the wait blocks.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // glibc 2.36 declares no C linkage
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
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error_text(static_cast<std::uint32_t>(errno));
  UniqueFd read_end(move_above_stdio(fds[0]));
  UniqueFd write_end(move_above_stdio(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return os_error_text(static_cast<std::uint32_t>(errno));
  // The runtime makes the service's end non-blocking when it first reads; the child's end, a
  // description of its own, stays blocking.

  // The service's threads may block signals, and it ignores SIGPIPE; the child starts clean.
  SpawnAttributes spawn;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&spawn.attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&spawn.attr, &signals);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // dup2 clears close-on-exec on the copy, so only descriptor 2 of the pipe reaches the child.
  posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 2);

  std::string path_copy(path), arg_copy(arg);
  char* argv[] = {path_copy.data(), arg_copy.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, environ);
  if (rc != 0) return os_error_text(static_cast<std::uint32_t>(rc));
  // posix_spawn cannot set it between the fork and the exec; lowering the soft limit of a
  // process that already holds more descriptors only stops it opening new ones past it.
  if (children_descriptor_limit) ::prlimit(pid, RLIMIT_NOFILE, &*children_descriptor_limit, nullptr);
  return LaunchedChild{Launcher::make(pid), PipeReader(read_end.release())};
}

}  // namespace keso::os
