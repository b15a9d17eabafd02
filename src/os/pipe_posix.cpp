// The service's end of a child's standard-error pipe on POSIX, shared by the real process layer
// and the fuzzers' fake one.
#include <sys/ioctl.h>
#include <unistd.h>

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

std::size_t bytes_waiting(CapturePipe& pipe) {
  int n = 0;
  if (::ioctl(pipe.native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t read_now(CapturePipe& pipe, std::span<char> buffer, boost::system::error_code& error) {
  // Asio's own flag, so that its read reports "would block" instead of waiting.
  if (!pipe.non_blocking()) pipe.non_blocking(true, error);
  if (error) return 0;
  const std::size_t n = pipe.read_some(boost::asio::buffer(buffer.data(), buffer.size()), error);
  if (error == boost::asio::error::would_block) error.clear();
  return n;
}

bool is_end_of_stream(const boost::system::error_code& error) { return error == boost::asio::error::eof; }

}  // namespace keso::os
