// The fake process layer of the hub model (see fake_children.hpp). The pipe's read end and the
// watching of a child's end are the real ones: its end is a descriptor given to the runtime as a
// real process descriptor is, so the hub sees ends and output in the order the system reports
// them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "fake_children.hpp"
#include "os/launch_checks.hpp"
#include "os/system_error.hpp"

namespace keso::test::fake {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

[[noreturn]] void broken(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

Processes& Processes::get() {
  static Processes processes;
  return processes;
}

void Processes::reset() {
  for (Child& child : children_) {
    close_fd(child.stderr_fd);
    close_fd(child.descendant_fd);
    close_fd(child.end_fd);
  }
  children_.clear();
  wait_blocked = false;
}

Child& Processes::child(std::uint64_t pid) {
  if (pid == 0 || pid > children_.size()) broken("no such fake child");
  return children_[pid - 1];
}

Child& Processes::launch() {
  Child& child = children_.emplace_back();
  child.pid = children_.size();
  return child;
}

bool Processes::write(Child& child, std::string_view bytes, bool by_descendant) {
  const int fd = by_descendant ? child.descendant_fd : child.stderr_fd;
  if (fd < 0) broken("a fake writer that has closed its pipe writes");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return false;
    if (n <= 0) broken("a fake child's write");  // a full pipe: the schedule writes too much
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Processes::start_descendant(Child& child) {
  if (child.stderr_fd < 0 || child.descendant_fd >= 0) broken("a fake descendant cannot start");
  child.descendant_fd = ::fcntl(child.stderr_fd, F_DUPFD_CLOEXEC, 3);
  if (child.descendant_fd < 0) broken("dup");
}

void Processes::end_descendant(Child& child) { close_fd(child.descendant_fd); }

void Processes::end(Child& child, os::ExitStatus how, std::string_view last, bool last_after_end) {
  if (child.ended) broken("a fake child ends twice");
  child.ended = true;
  child.status = how;
  if (!last_after_end && !last.empty()) write(child, last);
  // A process's descriptors are closed before it is seen to end; with `last_after_end` the end
  // is shown first, and the hub, which looks only afterwards, finds both.
  if (!last_after_end) close_fd(child.stderr_fd);
  close_fd(child.end_fd);
  if (last_after_end) {
    if (!last.empty()) write(child, last);
    close_fd(child.stderr_fd);
  }
}

void Processes::terminate(Child& child) {
  if (child.ended) return;  // a zombie: the signal does nothing
  child.killed = true;
  if (!child.holds_out) end(child, {true, SIGKILL});
}

}  // namespace keso::test::fake

namespace keso::os {

using test::fake::Processes;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : on_end_(std::move(other.on_end_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      killed_(std::exchange(other.killed_, false)),
      status_(other.status_),
      end_watch_(std::move(other.end_watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_descriptor();
    on_end_ = std::move(other.on_end_);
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

void ChildProcess::terminate() {
  if (pid_ <= 0 || reaped_ || killed_) return;
  auto& child = Processes::get().child(id());
  if (child.ended) return;
  Processes::get().terminate(child);
  killed_ = true;
}

bool ChildProcess::reap_if_ended() {
  if (pid_ <= 0 || reaped_) return true;
  auto& child = Processes::get().child(id());
  if (!child.ended) return false;
  reaped_ = true;
  child.reaped = true;
  status_ = child.status;
  // As the real layer decides it: a SIGKILL is the termination's only if it sent one.
  status_.by_termination = killed_ && status_.by_signal && status_.value == SIGKILL;
  close_descriptor();
  return true;
}

ExitStatus ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return status_;
  auto& child = Processes::get().child(id());
  if (!child.ended) {
    // A real wait would block until the child ended: one that was terminated ends by it, one
    // that holds out would block the test for ever.
    if (!child.killed) Processes::get().wait_blocked = true;
    Processes::get().end(child, {true, SIGKILL});
  }
  reap_if_ended();
  return status_;
}

void raise_descriptor_limit() {}

struct Launcher {
  static ChildProcess make(int pid, int end_fd) {
    ChildProcess child;
    child.pid_ = pid;
    child.pidfd_ = end_fd;
    return child;
  }
};

std::variant<LaunchedChild, std::string> launch_child(std::string_view path, std::string_view arg) {
  auto checked = check_program_path(path, "/");
  if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
  if (auto refused = check_argument(arg)) return std::move(*refused);
  if (path.substr(0, test::fake::FAILS.size()) == test::fake::FAILS)
    return os_error_text(static_cast<std::uint32_t>(std::stoul(std::string(path.substr(test::fake::FAILS.size())))));
  if (path != test::fake::LAUNCHES) return os_error_text(ENOENT);

  int output[2], end[2];
  if (::pipe2(output, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(end, O_CLOEXEC | O_NONBLOCK) != 0)
    return os_error_text(static_cast<std::uint32_t>(errno));
  auto& child = Processes::get().launch();
  child.holds_out = arg == test::fake::HOLDS_OUT;
  child.stderr_fd = output[1];
  child.end_fd = end[1];
  return LaunchedChild{Launcher::make(static_cast<int>(child.pid), end[0]), PipeReader(output[0])};
}

}  // namespace keso::os
