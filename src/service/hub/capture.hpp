#pragma once
// Copies a child's standard error into the log buffer, line by line.
#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/log_buffer.hpp"
#include "service/hub/process.hpp"

namespace keso {

inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Cuts a byte stream into stored lines: the LF (and one CR before it) removed, ill-formed UTF-8
// repaired with U+FFFD so a line in a legacy code page is kept rather than ending the capture.
class LineSplitter {
 public:
  template <typename Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      if (pending_.empty()) {
        sink(finish_line(std::string(bytes.substr(0, lf)), true));
      } else {
        pending_.append(bytes.substr(0, lf));
        sink(finish_line(std::move(pending_), true));
        pending_.clear();
      }
      bytes.remove_prefix(lf + 1);
    }
  }

  // End of stream: a last line without LF is still a line.
  template <typename Sink>
  void finish(Sink&& sink) {
    if (!pending_.empty()) sink(finish_line(std::move(pending_), false));
    pending_.clear();
  }

 private:
  static std::string finish_line(std::string line, bool had_line_feed);
  std::string pending_;
};

// Reads until every writer has closed the pipe or a read fails; then closes the pipe.
void capture_output(os::PipeReader reader, LogBuffer& logs) noexcept;

}  // namespace keso
