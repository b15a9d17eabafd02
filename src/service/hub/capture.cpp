#include "service/hub/capture.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace keso {
namespace {

// Buffers larger than this are released rather than kept for reuse.
constexpr std::size_t keep_capacity = 4096;

// The lines of one read, stored with one hold of the buffer's lock. Only the last LOG_CAPACITY
// lines of a read can survive it, so the batch is a ring of that many. A valid line is stored
// straight from the read buffer; only lines that span reads or need repair are copied first.
class LineBatch {
 public:
  void add(std::string_view bytes, bool known_valid) {
    const std::size_t slot = count_ % LOG_CAPACITY;
    if (known_valid) {
      lines_[slot] = bytes;
    } else {
      LineSplitter::store_line(bytes, false, owned_[slot]);
      lines_[slot] = owned_[slot];
      owned_used_ = true;
    }
    ++count_;
  }

  void store(LogBuffer& logs) {
    if (count_ == 0) return;
    const std::size_t n = std::min(count_, LOG_CAPACITY);
    if (count_ > LOG_CAPACITY)
      std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(count_ % LOG_CAPACITY), lines_.end());
    logs.push_lines({lines_.data(), n});
    if (owned_used_) {
      for (auto& line : owned_)
        if (line.capacity() > keep_capacity) std::string().swap(line);
      owned_used_ = false;
    }
    count_ = 0;
  }

 private:
  std::array<std::string_view, LOG_CAPACITY> lines_;
  std::array<std::string, LOG_CAPACITY> owned_;
  std::size_t count_ = 0;
  bool owned_used_ = false;
};

}  // namespace

void LineSplitter::store_line(std::string_view bytes, bool known_valid, std::string& out) {
  if (known_valid || os::is_valid_utf8(bytes)) {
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
  const auto add = [&](std::string_view line, bool known_valid) { batch->add(line, known_valid); };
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
