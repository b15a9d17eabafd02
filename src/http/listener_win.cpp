/*
 * Opens a loopback IPv4 listening socket for Windows and accepts its connections. The socket is
 * overlapped, non-blocking and not inherited by children. Winsock starts once per process, on the
 * first open_listener call, and socket_library_started reports whether that start succeeded.
 * UniqueSocket closes the socket on every failure return, and it gives the socket up only when the
 * acceptor has taken it. Accepting uses Asio's own accept straight onto the connection's socket,
 * so descriptor is always -1 and there is nothing for discard_accepted to close.
 */
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <utility>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/socket_library.hpp"
#include "http/connection.hpp"

namespace keso::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int listen_backlog = 128;

// Shared by every open_listener call. A failed startup is not retried, and each later call fails
// with the same startup_error.
std::once_flag startup_once;
std::atomic<bool> started{false};
int startup_error = 0;

// Owns one SOCKET and closes it when destroyed, unless release took it. INVALID_SOCKET means it
// owns nothing.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET s) : socket_(s) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  // Closes the socket it held before it takes the new one, so a failed first socket is not leaked.
  void reset(SOCKET s) {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = s;
  }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

bool fail(ListenFailure& failure, unsigned long code) {
  failure.os_code = static_cast<std::uint32_t>(code);
  return false;
}

}  // namespace

bool socket_library_started() { return started.load(); }

bool open_listener(tcp::acceptor& acceptor, std::uint16_t port, ListenFailure& failure) {
  std::call_once(startup_once, [] {
    WSADATA data;
    startup_error = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (startup_error == 0) started.store(true);
  });
  if (!started.load()) return fail(failure, static_cast<unsigned long>(startup_error));

  // Overlapped I/O is what Asio's asynchronous operations use on Windows sockets.
  UniqueSocket s(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    // Systems before Windows 7 SP1 refuse the no-inherit flag: clear inheritance by hand.
    if (err != WSAEINVAL && err != WSAEPROTOTYPE) return fail(failure, static_cast<unsigned long>(err));
    s.reset(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (s.get() == INVALID_SOCKET) return fail(failure, static_cast<unsigned long>(::WSAGetLastError()));
    // This is a handle call, so its error comes from GetLastError and not from WSAGetLastError.
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0))
      return fail(failure, ::GetLastError());
  }
  // No reuse option: on Windows SO_REUSEADDR would let another program take the port over.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
    return fail(failure, static_cast<unsigned long>(::WSAGetLastError()));
  if (::listen(s.get(), listen_backlog) == SOCKET_ERROR)
    return fail(failure, static_cast<unsigned long>(::WSAGetLastError()));
  u_long non_blocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) == SOCKET_ERROR)
    return fail(failure, static_cast<unsigned long>(::WSAGetLastError()));
  error_code ec;
  acceptor.assign(tcp::v4(), s.get(), ec);
  if (ec) return fail(failure, static_cast<unsigned long>(ec.value()));
  // From here on the acceptor owns the socket, and releasing it keeps UniqueSocket from closing it
  // a second time.
  s.release();
  return true;
}

namespace detail {

std::size_t connection_budget() { return SIZE_MAX; }  // sockets are bounded only by memory

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// wait_first is ignored here, because the accept itself waits for a connection.
asio::awaitable<error_code> accept_connection(tcp::acceptor& acceptor, tcp::socket& socket, int& descriptor, bool) {
  descriptor = -1;
  // The connection's executor may belong to another io_context than the acceptor's.
  auto [ec, accepted] = co_await acceptor.async_accept(socket.get_executor(), use_nothrow);
  if (!ec) {
    socket = std::move(accepted);
    error_code ignored;
    // Errors from these options are ignored: the connection is still served without them.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // so that a write can be tried at once
  }
  // On error the socket is left unopened and the code is returned to the caller.
  co_return ec;
}

void discard_accepted(int) {}  // the socket closes itself

}  // namespace detail

}  // namespace keso::http
