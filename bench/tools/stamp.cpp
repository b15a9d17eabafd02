// The latency workloads' child: writes lines that carry the CLOCK_MONOTONIC time at which they
// were written, so that a client on the same machine can tell how long the service took to show
// them (or the child's end) by reading the same clock when the answer arrives.
//
//   bench_stamp "lines COUNT GAP_MS"   COUNT times: sleep GAP_MS ms, write "stamp=NS" and LF;
//                                      then sleep until killed
//   bench_stamp "exit DELAY_MS"        sleep DELAY_MS ms, write "stamp=NS" and LF, exit with 0
//                                      at once (one argument, as the service passes one)
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace keso::bench;

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// One write, so that the line reaches the pipe whole; the time is read just before it.
void write_stamp() {
  const std::string line = "stamp=" + std::to_string(now_ns()) + "\n";
  if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = words(argc, argv);
  if (args.size() == 3 && args[0] == "lines") {
    const long count = to_long(args[1], "COUNT"), gap = to_long(args[2], "GAP_MS");
    for (long i = 0; i < count; ++i) {
      sleep_ms(gap);
      write_stamp();
    }
    for (;;) ::pause();
  }
  if (args.size() == 2 && args[0] == "exit") {
    sleep_ms(to_long(args[1], "DELAY_MS"));
    write_stamp();
    ::_exit(0);
  }
  die("usage: bench_stamp \"lines COUNT GAP_MS\" | \"exit DELAY_MS\"");
}
