#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/socket_library.hpp"
#include "http/connection.hpp"
#include "os/unique_fd.hpp"

namespace keso::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int listen_backlog = 128;

bool fail(ListenFailure& failure, int code) {
  failure.os_code = static_cast<std::uint32_t>(code);
  return false;
}

}  // namespace

bool socket_library_started() { return false; }

bool open_listener(tcp::acceptor& acceptor, std::uint16_t port, ListenFailure& failure) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(failure, errno);
  // On Linux this only lets a restarted service bind while its old connections sit in
  // TIME_WAIT; it never lets a second socket take a port that is listening.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(failure, errno);
  // Accepted sockets inherit it, which spares a call per connection.
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail(failure, errno);
  // A new connection is handed over when its first bytes are there, so that the first read finds
  // them rather than costing the reactor's whole path. One that sends nothing is handed over
  // anyway after about a second (the kernel's first SYN-ACK retransmission), and its limits run
  // from then.
  const int defer_seconds = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds) != 0)
    return fail(failure, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(failure, errno);
  if (::listen(fd.get(), listen_backlog) != 0) return fail(failure, errno);
  error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return fail(failure, ec.value());
  fd.release();
  return true;
}

namespace detail {

std::size_t connection_budget() {
  // Pipes, the child's pidfd, the listener, the runtime's own and a margin for the system's.
  constexpr rlim_t reserve = 32;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > 2 * reserve ? static_cast<std::size_t>(limit.rlim_cur - reserve)
                                      : static_cast<std::size_t>(limit.rlim_cur / 2);
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == error_code(ENFILE, asio::error::get_system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Asio's own accept does not set close-on-exec, and a child started meanwhile would keep the
// connection open; accept4 does it atomically.
// The runtime's reactor is edge-triggered: after an accept, another is tried only once the
// listener says it is ready (the wait re-arms it, and reports at once a connection already
// waiting), rather than tried and found empty, which would cost a failed accept4 as well.
asio::awaitable<error_code> accept_connection(tcp::acceptor& acceptor, tcp::socket&, int& descriptor,
                                              bool wait_first) {
  if (wait_first) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow);
    if (ec) co_return ec;
  }
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      descriptor = fd;
      co_return error_code();
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A stop that came while the listener's readiness was on its way found no wait to end:
      // it is seen here, or this wait would never end.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return asio::error::operation_aborted;
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow);
      if (ec) co_return ec;
      continue;
    }
    co_return error_code(err, asio::error::get_system_category());
  }
}

void discard_accepted(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

}  // namespace detail

}  // namespace keso::http
