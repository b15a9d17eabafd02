/*
 * Implements the same loopback socket calls with Winsock. Winsock is started once per process
 * before the first socket, the connection is made in blocking mode and then switched to
 * non-blocking with FIONBIO, and waits use select with a per-call time-out. Receive and send each
 * make a single call and turn WSAEWOULDBLOCK into would_block and every other failure into reset.
 */
#include <winsock2.h>

#include <mutex>

#include "raw_socket.hpp"

namespace keso::test::detail {

namespace {

void start_sockets() {
  // call_once makes sure Winsock is started only once, even when several test threads open their
  // first connections at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

bool wait_for(std::intptr_t s, bool readable, std::chrono::milliseconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  // The socket is also placed in the error set, so a failed or reset connection ends the wait
  // early and counts as ready; the recv or send that follows then reports the failure.
  fd_set errors = set;
  // Splits the milliseconds into seconds and microseconds: 2500 ms gives {2, 500000}.
  timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
  // Winsock ignores the first argument of select, so 0 is passed; exactly one of the read and
  // write sets is given, chosen by `readable`.
  const int n = ::select(0, readable ? &set : nullptr, readable ? nullptr : &set, &errors, &tv);
  return n > 0;
}

IoResult failure() {
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {IoStatus::would_block};
  return {IoStatus::reset};
}

}  // namespace

std::intptr_t connect_loopback(std::uint16_t port) {
  start_sockets();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return no_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  u_long non_blocking = 1;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    ::closesocket(s);
    return no_socket;
  }
  return static_cast<std::intptr_t>(s);
}

void close_socket(std::intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }

void shutdown_send(std::intptr_t s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

bool wait_readable(std::intptr_t s, std::chrono::milliseconds limit) { return wait_for(s, true, limit); }

bool wait_writable(std::intptr_t s, std::chrono::milliseconds limit) { return wait_for(s, false, limit); }

IoResult receive_some(std::intptr_t s, char* buffer, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(s), buffer, static_cast<int>(size), 0);
  if (n > 0) return {IoStatus::data, static_cast<std::size_t>(n)};
  if (n == 0) return {IoStatus::eof};
  return failure();
}

IoResult send_some(std::intptr_t s, const char* data, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(s), data, static_cast<int>(size), 0);
  if (n >= 0) return {IoStatus::data, static_cast<std::size_t>(n)};
  return failure();
}

}  // namespace keso::test::detail
