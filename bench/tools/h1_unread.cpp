// HTTP/1.1 clients that ask and never read their answers.
//
//   bench_h1_unread PORT CONNECTIONS SPACING_MS HOLD_SECONDS
//     opens CONNECTIONS connections to 127.0.0.1:PORT, one every SPACING_MS (so that answers of
//     logs that change meanwhile are texts of their own), sends GET /logs on each, prints
//     "open N", then holds them without reading until its standard input ends or HOLD_SECONDS
//     pass; prints "ended=K first_ms=F last_ms=L": how many the server was seen to end, and
//     when (from the first connect, -1 when none). A server that closes with its answer unsent
//     may leave its FIN behind that answer, which is never read: the driver watches the server's
//     sockets as well.
#include <poll.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

int main(int argc, char** argv) {
  using namespace keso::bench;
  if (argc != 5) die("usage: bench_h1_unread PORT CONNECTIONS SPACING_MS HOLD_SECONDS");
  const int port = static_cast<int>(to_long(argv[1], "PORT"));
  const long count = to_long(argv[2], "CONNECTIONS");
  const long spacing_ms = to_long(argv[3], "SPACING_MS");
  const long hold = to_long(argv[4], "HOLD_SECONDS");
  const std::string request = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<Fd> connections;
  const std::int64_t start = now_ns();
  for (long i = 0; i < count; ++i) {
    if (i > 0) ::usleep(static_cast<useconds_t>(spacing_ms * 1000));
    connections.push_back(connect_loopback(port));
    if (::send(connections.back().get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      die_errno("send");
  }
  std::printf("open %ld\n", count);
  std::fflush(stdout);

  // Never POLLIN, which would report the answer: only the server's end (FIN, reset).
  std::vector<pollfd> watched;
  for (const Fd& fd : connections) watched.push_back({fd.get(), static_cast<short>(POLLRDHUP), 0});
  watched.push_back({0, POLLIN, 0});
  long ended = 0;
  std::int64_t first = -1, last = -1;
  const std::int64_t end = now_ns() + hold * 1'000'000'000;
  while (now_ns() < end) {
    const int ms = static_cast<int>(std::max<std::int64_t>(end - now_ns(), 0) / 1'000'000) + 1;
    if (::poll(watched.data(), watched.size(), ms) < 0 && errno != EINTR) die_errno("poll");
    if (watched.back().revents) break;
    for (std::size_t i = 0; i + 1 < watched.size(); ++i) {
      if (watched[i].fd < 0 || !(watched[i].revents & (POLLRDHUP | POLLERR | POLLHUP))) continue;
      watched[i].fd = -1;
      ++ended;
      last = now_ns();
      if (first < 0) first = last;
    }
  }
  const auto since = [&](std::int64_t t) { return static_cast<long long>(t < 0 ? -1 : (t - start) / 1'000'000); };
  std::printf("ended=%ld first_ms=%lld last_ms=%lld\n", ended, since(first), since(last));
  return 0;
}
