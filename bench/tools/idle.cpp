// Opens N keep-alive connections to 127.0.0.1:PORT, asks GET /ping once on each, and, when
// H2_PORT and M are given, M h2c connections (prior knowledge) to 127.0.0.1:H2_PORT that each ask
// GET /ping once and settle their SETTINGS both ways. Then prints "open N+M" and holds them idle,
// sending and reading nothing, until its standard input ends or HOLD_SECONDS pass.
//
//   bench_idle PORT N HOLD_SECONDS [H2_PORT M]
#include <poll.h>

#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "h2_frames.hpp"

namespace {

using namespace keso::bench;
namespace h2 = keso::test::h2;

constexpr std::uint8_t end_stream = 0x1, ack = 0x1;

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die_errno("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One h2c connection that has asked GET /ping on stream 1 and seen its whole answer, the
// server's SETTINGS (acknowledged) and the acknowledgement of its own: nothing is left in flight
// when the hold begins. Gives up after 10 s.
Fd settled_h2_connection(int port) {
  Fd fd = connect_loopback(port);
  send_all(fd.get(), std::string(h2::preface) + h2::frame(h2::settings, 0, 0, "") + h2::get(1, "/ping"));
  bool answered = false, their_settings = false, our_settings_acked = false;
  std::string in;
  const std::int64_t give_up = now_ns() + 10'000'000'000;
  while (!(answered && their_settings && our_settings_acked)) {
    if (now_ns() > give_up) die("an h2c connection did not settle in 10 s");
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[16384];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("the server ended an h2c connection before it settled");
    in.append(buffer, static_cast<std::size_t>(n));
    // Frame heads by hand: the flags are what matter here.
    std::size_t at = 0;
    while (in.size() - at >= 9) {
      const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(in[at + i]); };
      const std::size_t length = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
      if (in.size() - at - 9 < length) break;
      const std::uint8_t type = u(3), flags = u(4);
      const std::uint32_t stream = ((std::uint32_t{u(5)} & 0x7F) << 24) | (std::uint32_t{u(6)} << 16) |
                                   (std::uint32_t{u(7)} << 8) | u(8);
      if (type == h2::settings && (flags & ack)) {
        our_settings_acked = true;
      } else if (type == h2::settings) {
        their_settings = true;
        send_all(fd.get(), h2::settings_ack());
      } else if ((type == h2::headers || type == h2::data) && stream == 1 && (flags & end_stream)) {
        answered = true;
      } else if (type == h2::rst_stream || type == h2::goaway) {
        die("the server refused the h2c ping");
      }
      at += 9 + length;
    }
    in.erase(0, at);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) die("usage: bench_idle PORT N HOLD_SECONDS [H2_PORT M]");
  const int port = static_cast<int>(to_long(argv[1], "PORT"));
  const long count = to_long(argv[2], "N");
  const long hold = to_long(argv[3], "HOLD_SECONDS");
  const int h2_port = argc == 6 ? static_cast<int>(to_long(argv[4], "H2_PORT")) : 0;
  const long h2_count = argc == 6 ? to_long(argv[5], "M") : 0;
  std::vector<std::unique_ptr<Connection>> connections;
  connections.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    if (connections.back()->request("GET", "/ping").status != 200) die("ping failed");
  }
  std::vector<Fd> h2_connections;
  for (long i = 0; i < h2_count; ++i) h2_connections.push_back(settled_h2_connection(h2_port));
  std::printf("open %ld\n", count + h2_count);
  std::fflush(stdout);
  pollfd input{0, POLLIN, 0};
  ::poll(&input, 1, static_cast<int>(hold * 1000));
  return 0;
}
