// HTTP/1.1 clients that ask and never read their answers.
//
//   bench_h1_unread PORT CONNECTIONS SPACING_MS HOLD_SECONDS
//     opens CONNECTIONS connections to 127.0.0.1:PORT, one every SPACING_MS (so that answers of
//     logs that change meanwhile are texts of their own), sends GET /logs on each, prints
//     "asked N", then holds them without reading until its standard input ends or HOLD_SECONDS
//     pass; prints "asked=N heads=H ok=K first_head_ms=F last_head_ms=L ended=E fin=I reset=R
//     first_ms=F last_ms=L": the answers whose head arrived (K of them 200), how many
//     connections the server was seen to end (I by a FIN, R by a reset), and when (from the
//     first connect, -1 when none). A head is looked at with MSG_PEEK, which takes nothing from
//     the socket: the client's window stays as full as it would be unread. A server that closes
//     with its answer unsent leaves its FIN behind that answer, which is never read: the driver
//     watches the server's sockets as well.
#include <poll.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace keso::bench;

struct Reader {
  Fd fd;
  bool head = false;
  bool ended = false;
};

// The head, if the whole of it has arrived: its status code, or 0 when it is not one.
std::optional<int> peeked_status(int fd) {
  char buffer[2048];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  const std::string_view bytes(buffer, static_cast<std::size_t>(n));
  if (bytes.find("\r\n\r\n") == std::string_view::npos) {
    if (bytes.size() < sizeof buffer) return std::nullopt;  // the rest is on its way
    return 0;
  }
  if (bytes.size() < 12 || bytes.substr(0, 9) != "HTTP/1.1 ") return 0;
  return static_cast<int>(to_long(bytes.substr(9, 3), "status"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: bench_h1_unread PORT CONNECTIONS SPACING_MS HOLD_SECONDS");
  const int port = static_cast<int>(to_long(argv[1], "PORT"));
  const long count = to_long(argv[2], "CONNECTIONS");
  const long spacing_ms = to_long(argv[3], "SPACING_MS");
  const long hold = to_long(argv[4], "HOLD_SECONDS");
  const std::string request = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<Reader> readers;
  std::vector<pollfd> watched;
  long heads = 0, ok = 0, ended = 0, fins = 0, resets = 0;
  const std::int64_t start = now_ns();
  std::int64_t first_head = -1, last_head = -1, first = -1, last = -1;
  bool input_ended = false;

  // Until its head has come, a connection is watched for input too (and the head peeked at);
  // after that only for the server's end (FIN, reset), which POLLRDHUP reports without a read.
  const auto watch = [&](int ms) {
    watched.clear();
    for (const Reader& r : readers)
      watched.push_back({r.ended ? -1 : r.fd.get(), static_cast<short>(POLLRDHUP | (r.head ? 0 : POLLIN)), 0});
    watched.push_back({0, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), ms) < 0 && errno != EINTR) die_errno("poll");
    if (watched.back().revents) input_ended = true;
    const std::int64_t now = now_ns();
    for (std::size_t i = 0; i < readers.size(); ++i) {
      Reader& r = readers[i];
      const short events = watched[i].revents;
      if (r.ended || !events) continue;
      if (!r.head && (events & POLLIN)) {
        if (const auto status = peeked_status(r.fd.get())) {
          r.head = true;
          ++heads;
          if (*status == 200) ++ok;
          last_head = now;
          if (first_head < 0) first_head = now;
        }
      }
      if (!(events & (POLLRDHUP | POLLERR | POLLHUP))) continue;
      r.ended = true;
      ++ended;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(r.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      ++(error == ECONNRESET ? resets : fins);
      last = now;
      if (first < 0) first = now;
    }
  };

  for (long i = 0; i < count && !input_ended; ++i) {
    if (i > 0) {
      const std::int64_t next = start + i * spacing_ms * 1'000'000;
      while (!input_ended && now_ns() < next) watch(static_cast<int>((next - now_ns()) / 1'000'000) + 1);
    }
    readers.push_back({connect_loopback(port)});
    if (::send(readers.back().fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      die_errno("send");
  }
  std::printf("asked %zu\n", readers.size());
  std::fflush(stdout);

  const std::int64_t end = now_ns() + hold * 1'000'000'000;
  while (!input_ended && now_ns() < end) watch(static_cast<int>(std::max<std::int64_t>(end - now_ns(), 0) / 1'000'000) + 1);
  const auto since = [&](std::int64_t t) { return static_cast<long long>(t < 0 ? -1 : (t - start) / 1'000'000); };
  std::printf("asked=%zu heads=%ld ok=%ld first_head_ms=%lld last_head_ms=%lld ended=%ld fin=%ld reset=%ld first_ms=%lld "
              "last_ms=%lld\n",
              readers.size(), heads, ok, since(first_head), since(last_head), ended, fins, resets, since(first),
              since(last));
  return 0;
}
