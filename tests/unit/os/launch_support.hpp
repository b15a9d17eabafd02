#pragma once
// What the launch tests share: launching with a failure report, reading a pipe to its end, and
// reading print_args' report.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/process.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace keso::os {

// For failure messages.
inline void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << (status.by_signal ? "signal " : "code ") << status.value << (status.by_termination ? ", by the termination" : "");
}

}  // namespace keso::os

namespace keso::test {

// Whether the Windows build runs under Wine rather than Windows.
bool under_wine();

// The directory of the helper programs, with its trailing separator.
inline std::string helper_directory() {
  const std::string program = helper_program("print_args");
  return program.substr(0, program.find_last_of("/\\") + 1);
}

// A failed launch is reported and gives a child with nothing in it.
inline os::LaunchedChild launch(std::string_view path, std::string_view arg) {
  auto result = os::launch_child(path, arg);
  if (auto* text = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "launching " << path << " failed: " << *text;
    return {};
  }
  return std::get<os::LaunchedChild>(std::move(result));
}

struct Drained {
  std::string bytes;
  bool ended = false;  // every writer closed the pipe (rather than a read failing)
  boost::system::error_code error;
};

// Reads until the end of the stream or an error, with blocking reads: the pipe only needs a
// runtime to belong to, the program's own, which no test destroys.
inline Drained drain(os::PipeReader& reader) {
  Drained out;
  os::CapturePipe pipe(runtime(), reader.release());
  char buffer[8192];
  for (;;) {
    const std::size_t n = pipe.read_some(boost::asio::buffer(buffer), out.error);
    out.bytes.append(buffer, n);
    if (out.error) {
      out.ended = os::is_end_of_stream(out.error);
      return out;
    }
  }
}

// print_args writes its argument count, then each argument in hex, one a line.
inline std::vector<std::string> reported_arguments(const std::string& output) {
  std::string_view report = output;
  std::vector<std::string> lines;
  while (!report.empty()) {
    const auto lf = report.find('\n');
    lines.emplace_back(report.substr(0, lf));
    if (lf == std::string_view::npos) break;
    report.remove_prefix(lf + 1);
  }
  if (lines.empty() || std::to_string(lines.size() - 1) != lines.front())
    return {"<malformed report: " + output + ">"};
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < lines.size(); ++i) arguments.push_back(from_hex(lines[i]));
  return arguments;
}

}  // namespace keso::test
