// The service's end of a child's standard-error pipe on POSIX, shared by the real process layer
// and the fuzzers' fake one.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "os/process.hpp"

namespace keso::os {

NativeHandle PipeReader::invalid() { return -1; }

PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (handle_ >= 0) ::close(handle_);
}

bool PipeReader::is_open() const { return handle_ >= 0; }

NativeHandle PipeReader::release() { return std::exchange(handle_, -1); }

namespace {

std::size_t bytes_waiting_on(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// One read of a non-blocking descriptor: what it held, or eof, or nothing (no error) for none.
std::size_t read_from(int fd, std::span<char> buffer, boost::system::error_code& error) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      error = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace

std::size_t bytes_waiting(CapturePipe& pipe) { return bytes_waiting_on(pipe.native_handle()); }

std::size_t read_now(CapturePipe& pipe, std::span<char> buffer, boost::system::error_code& error) {
  error.clear();
  // Non-blocking as the runtime made it for its own operations (set here only if none ran yet).
  if (!pipe.native_non_blocking()) pipe.native_non_blocking(true, error);
  if (error) return 0;
  return read_from(pipe.native_handle(), buffer, error);
}

bool is_end_of_stream(const boost::system::error_code& error) { return error == boost::asio::error::eof; }

}  // namespace keso::os
