// Opens N keep-alive connections to 127.0.0.1:PORT, asks GET /ping once on each, prints
// "open N" and holds them idle until its standard input ends or HOLD_SECONDS pass.
//
//   bench_idle PORT N HOLD_SECONDS
#include <poll.h>

#include <memory>
#include <vector>

#include "bench_support.hpp"

int main(int argc, char** argv) {
  using namespace keso::bench;
  if (argc != 4) die("usage: bench_idle PORT N HOLD_SECONDS");
  const int port = static_cast<int>(to_long(argv[1], "PORT"));
  const long count = to_long(argv[2], "N");
  const long hold = to_long(argv[3], "HOLD_SECONDS");
  std::vector<std::unique_ptr<Connection>> connections;
  connections.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    if (connections.back()->request("GET", "/ping").status != 200) die("ping failed");
  }
  std::printf("open %ld\n", count);
  std::fflush(stdout);
  pollfd input{0, POLLIN, 0};
  ::poll(&input, 1, static_cast<int>(hold * 1000));
  return 0;
}
