// The capture workload's child: writes COUNT lines of LEN bytes (LF included) to its standard
// error as fast as it can, in blocks of whole lines of about 64 KiB (the pipe's default size),
// then writes the nanoseconds that took, from its own start, to RESULT_FILE. With CPU it first
// moves itself to that processor, away from the reader it was started from.
//
//   bench_spew "COUNT LEN RESULT_FILE [CPU]"     (one argument, as the service passes one)
#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

void write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(3);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keso::bench;
  const std::int64_t started = now_ns();
  const auto args = words(argc, argv);
  if (args.size() < 3) die("usage: bench_spew \"COUNT LEN RESULT_FILE [CPU]\"");
  const long count = to_long(args[0], "COUNT");
  const long length = to_long(args[1], "LEN");
  if (count < 0 || length < 1 || length > 65536) die("COUNT >= 0 and 1 <= LEN <= 65536");
  if (args.size() > 3) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(to_long(args[3], "CPU")), &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) die_errno("sched_setaffinity");
  }

  std::string line(static_cast<std::size_t>(length - 1), 'x');
  line.push_back('\n');
  const long per_block = std::max<long>(1, 65536 / length);
  std::string block;
  for (long i = 0; i < per_block; ++i) block += line;
  long left = count;
  while (left >= per_block) {
    write_all(block);
    left -= per_block;
  }
  write_all(std::string_view(block).substr(0, static_cast<std::size_t>(left * length)));
  const std::int64_t elapsed = now_ns() - started;

  // Written aside and renamed, so whoever polls for the file never reads half of it.
  const std::string result = args[2], partial = result + ".partial";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (!out) die_errno("open " + partial);
  std::fprintf(out, "%lld\n", static_cast<long long>(elapsed));
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), result.c_str()) != 0) die_errno("write " + result);
  return 0;
}
