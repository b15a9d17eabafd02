#pragma once
// Copies a child's standard error into the log buffer, line by line.
#include <cstddef>
#include <string>
#include <string_view>

#include "os/utf.hpp"
#include "service/hub/log_buffer.hpp"
#include "service/hub/process.hpp"

namespace keso {

inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Cuts a byte stream into lines. The sink gets each line's bytes without its LF and without one
// CR before it, as a view that lasts for the call, and whether those bytes are known to be valid
// UTF-8; store_line turns them into the stored text.
class LineSplitter {
 public:
  template <typename Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    // One check for all the whole lines of a read: a line cut out of valid UTF-8 at LFs is valid.
    const auto last_lf = bytes.rfind('\n');
    const bool whole_lines_valid = last_lf != std::string_view::npos && os::is_valid_utf8(bytes.substr(0, last_lf));
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      if (pending_.empty()) {
        sink(without_cr(bytes.substr(0, lf)), whole_lines_valid);
      } else {
        pending_.append(bytes.substr(0, lf));
        sink(without_cr(pending_), false);
        clear_pending();
      }
      bytes.remove_prefix(lf + 1);
    }
  }

  // End of stream: a last line without LF is still a line (and keeps a CR at its end).
  template <typename Sink>
  void finish(Sink&& sink) {
    if (!pending_.empty()) sink(std::string_view(pending_), false);
    clear_pending();
  }

  // The text stored for a line: ill-formed UTF-8 repaired with U+FFFD, so a line in a legacy
  // code page is kept rather than ending the capture. Reuses the buffer of `out`.
  static void store_line(std::string_view bytes, bool known_valid, std::string& out);

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  void clear_pending();

  std::string pending_;
};

// Reads until every writer has closed the pipe or a read fails; then closes the pipe.
void capture_output(os::PipeReader reader, LogBuffer& logs) noexcept;

}  // namespace keso
