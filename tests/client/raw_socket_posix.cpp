#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "raw_socket.hpp"

namespace keso::test::detail {

namespace {

bool wait_for(std::intptr_t s, short events, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(s), events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    // A signal that interrupts poll is retried rather than being taken for a time-out; zero means
    // the limit passed, and any other error returns false.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

IoResult failure(int err) {
  // Only EAGAIN or EWOULDBLOCK mean "try again later"; every other error is reported as reset, so
  // callers treat the connection as gone.
  if (err == EAGAIN || err == EWOULDBLOCK) return {IoStatus::would_block};
  return {IoStatus::reset};
}

}  // namespace

std::intptr_t connect_loopback(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return no_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // On a failed connect or a failed mode switch the descriptor is closed here, so the caller only
  // ever sees no_socket and has nothing to release.
  if (rc != 0 || ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(s);
    return no_socket;
  }
  return s;
}

void close_socket(std::intptr_t s) { ::close(static_cast<int>(s)); }

void shutdown_send(std::intptr_t s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

bool wait_readable(std::intptr_t s, std::chrono::milliseconds limit) { return wait_for(s, POLLIN, limit); }

bool wait_writable(std::intptr_t s, std::chrono::milliseconds limit) { return wait_for(s, POLLOUT, limit); }

IoResult receive_some(std::intptr_t s, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buffer, size, 0);
    if (n > 0) return {IoStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::eof};
    if (errno != EINTR) return failure(errno);
  }
}

IoResult send_some(std::intptr_t s, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error, which becomes reset, instead
    // of raising SIGPIPE in the test process.
    const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {IoStatus::data, static_cast<std::size_t>(n)};
    if (errno != EINTR) return failure(errno);
  }
}

}  // namespace keso::test::detail
