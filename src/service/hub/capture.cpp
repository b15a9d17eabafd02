#include "service/hub/capture.hpp"

#include <memory>

#include "os/utf.hpp"

namespace keso {

std::string LineSplitter::finish_line(std::string line, bool had_line_feed) {
  if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
  return os::to_valid_utf8(std::move(line));
}

void capture_output(os::PipeReader reader, LogBuffer& logs) noexcept {
  const auto buffer = std::make_unique<char[]>(CAPTURE_BUFFER_SIZE);
  LineSplitter splitter;
  const auto store = [&](std::string line) { logs.push_line(std::move(line)); };
  for (;;) {
    const auto result = reader.read({buffer.get(), CAPTURE_BUFFER_SIZE});
    if (result.status == os::PipeReader::Result::data) {
      splitter.feed({buffer.get(), result.bytes}, store);
    } else {
      // On a read error the unfinished line is dropped, as nothing says it was complete.
      if (result.status == os::PipeReader::Result::end) splitter.finish(store);
      return;
    }
  }
}

}  // namespace keso
