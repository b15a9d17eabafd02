// The process layer of the fuzzers: nothing is launched. A launch gives a child that has already
// ended and a pipe that holds a few bytes made from the path and the argument, its write end
// closed, so the hub captures them as a child's standard error and then sees the end of it.
// Paths a real launch refuses (empty, naming "missing", holding NUL) fail with a launch error
// text instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "os/launch_checks.hpp"
#include "os/process.hpp"
#include "os/system_error.hpp"

namespace keso::os {
namespace {

// Bytes the fake child writes at most: far below a pipe's capacity, so the write never blocks.
constexpr std::size_t written_limit = 2048;

std::uint64_t next_child_id = 1;

// What the fake child writes: a line naming it, then its argument as it came (which may hold
// CR, LF, or nothing at all), unterminated.
std::string child_output(std::string_view path, std::string_view arg) {
  std::string out = "started ";
  out.append(path.substr(0, 64));
  out += '\n';
  out.append(arg.substr(0, written_limit - out.size()));
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::is_valid() const { return pid_ > 0; }

std::uint64_t ChildProcess::id() const { return static_cast<std::uint64_t>(pid_); }

void ChildProcess::terminate() {}

// The fake child has ended with code 0 by the time anyone looks.
ExitStatus ChildProcess::wait() {
  reaped_ = true;
  return status_;
}

bool ChildProcess::watch_end(const boost::asio::any_io_executor&, std::function<void(bool)>) { return false; }

bool ChildProcess::reap_if_ended() {
  reaped_ = true;
  return true;
}

void ChildProcess::wait_for_end() {}


void raise_descriptor_limit() {}

struct Launcher {
  static ChildProcess make() {
    ChildProcess child;
    child.pid_ = static_cast<int>(next_child_id++ % 1'000'000'000 + 1);
    return child;
  }
};

std::variant<LaunchedChild, std::string> launch_child(std::string_view path, std::string_view arg) {
  auto checked = check_program_path(path, "/");
  if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
  if (path.find("missing") != std::string_view::npos) return os_error_text(ENOENT);
  if (auto refused = check_argument(arg)) return std::move(*refused);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error_text(static_cast<std::uint32_t>(errno));
  const std::string out = child_output(path, arg);
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  // As the real layer gives it: the service's end does not block.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return LaunchedChild{Launcher::make(), PipeReader(fds[0])};
}

}  // namespace keso::os
