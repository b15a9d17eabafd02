#include "service/hub/capture.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "os/utf.hpp"

namespace keso {
namespace {

// Buffers larger than this are released rather than kept for reuse.
constexpr std::size_t keep_capacity = 4096;

// The lines of one read, stored with one hold of the buffer's lock. Only the last LOG_CAPACITY
// lines of a read can survive it, so the batch is a ring of that many; its strings come back
// from the buffer as the dropped entries' and are reused, so a steady stream allocates nothing
// per line.
class LineBatch {
 public:
  void add(std::string_view bytes) {
    LineSplitter::store_line(bytes, lines_[count_ % LOG_CAPACITY]);
    ++count_;
  }

  void store(LogBuffer& logs) {
    if (count_ == 0) return;
    const std::size_t n = std::min(count_, LOG_CAPACITY);
    if (count_ > LOG_CAPACITY)
      std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(count_ % LOG_CAPACITY), lines_.end());
    logs.push_lines({lines_.data(), n});
    for (std::size_t i = 0; i < n; ++i)
      if (lines_[i].capacity() > keep_capacity) std::string().swap(lines_[i]);
    count_ = 0;
  }

 private:
  std::array<std::string, LOG_CAPACITY> lines_;
  std::size_t count_ = 0;
};

}  // namespace

void LineSplitter::store_line(std::string_view bytes, std::string& out) {
  if (os::is_valid_utf8(bytes)) {
    out.assign(bytes);
  } else {
    out = os::to_valid_utf8(std::string(bytes));
  }
}

void LineSplitter::clear_pending() {
  if (pending_.capacity() > keep_capacity) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
}

void capture_output(os::PipeReader reader, LogBuffer& logs) noexcept {
  const auto buffer = std::make_unique<char[]>(CAPTURE_BUFFER_SIZE);
  const auto batch = std::make_unique<LineBatch>();
  LineSplitter splitter;
  const auto add = [&](std::string_view line) { batch->add(line); };
  for (;;) {
    const auto result = reader.read({buffer.get(), CAPTURE_BUFFER_SIZE});
    if (result.status == os::PipeReader::Result::data) {
      splitter.feed({buffer.get(), result.bytes}, add);
      batch->store(logs);
    } else {
      // On a read error the unfinished line is dropped, as nothing says it was complete.
      if (result.status == os::PipeReader::Result::end) {
        splitter.finish(add);
        batch->store(logs);
      }
      return;
    }
  }
}

}  // namespace keso
