// A connection's socket on POSIX: an accepted socket stays out of the runtime's reactor until the
// connection has to wait, and what is done without waiting goes straight to the kernel
// (MSG_DONTWAIT), so that a request answered at once costs neither the reactor's registration
// and its removal before the close nor its switch to non-blocking mode.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/connection.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// At most this many pieces a call, as the runtime's own writes take.
constexpr std::size_t max_pieces = 64;

error_code error_of(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
  return error_code(err, asio::error::get_system_category());
}

}  // namespace

int Connection::native_descriptor() const { return descriptor_ >= 0 ? descriptor_ : socket_.native_handle(); }

void Connection::join_reactor() {
  if (descriptor_ < 0) return;
  error_code ec;
  socket_.assign(tcp::v4(), descriptor_, ec);
  if (ec) ::close(descriptor_);  // the socket stays closed: what waits on it fails at once
  descriptor_ = -1;
}

std::size_t Connection::send_now(const std::vector<asio::const_buffer>& buffers, error_code& ec) {
  ec.clear();
  const int fd = native_descriptor();
  iovec pieces[max_pieces];
  const std::size_t count = std::min(buffers.size(), max_pieces);
  for (std::size_t i = 0; i < count; ++i)
    pieces[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    ec = error_of(errno);
    return 0;
  }
}

std::size_t Connection::receive_now(asio::mutable_buffer buffer, error_code& ec) {
  ec.clear();
  const int fd = native_descriptor();
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = error_of(errno);
    return 0;
  }
}

void Connection::shutdown_send(error_code& ec) {
  ec.clear();
  const int fd = native_descriptor();
  if (::shutdown(fd, SHUT_WR) != 0) ec = error_of(errno);
}

void Connection::close() {
  // An answer still waiting on the client is given up: reset rather than closed, or the system
  // would keep what the client never took (megabytes a connection) for as long as the client
  // keeps its end open.
  const bool reset = !holdings_.empty();
  if (descriptor_ >= 0) {
    if (reset) {
      const linger option{1, 0};
      ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    ::close(descriptor_);
    descriptor_ = -1;
    return;
  }
  error_code ignored;
  if (reset && socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace keso::http::detail
