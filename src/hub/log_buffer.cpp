#include "hub/log_buffer.hpp"

#include <cstring>
#include <string_view>

#include "text/utf.hpp"

namespace keso {
namespace {

// Just past the LF that ends the line starting at `from`, or the end of `bytes`.
std::size_t after_line(const std::string& bytes, std::size_t from) {
  const void* lf = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : bytes.size();
}

}  // namespace

void LogBuffer::push_line(std::string text) noexcept {
  Segment segment;
  segment.bytes = std::move(text);
  segment.lines = 1;
  push(std::move(segment));  // a block it displaced, if any, is released here, after the lock
}

std::string LogBuffer::push_lines(std::string bytes, std::size_t lines, bool last_unterminated) noexcept {
  if (lines == 0) return bytes;
  Segment segment;
  segment.bytes = std::move(bytes);
  segment.lines = lines;
  segment.is_block = true;
  segment.last_unterminated = last_unterminated;
  // Lines beyond the capacity would only be dropped again before anyone could read them.
  if (segment.lines > LOG_CAPACITY) {
    segment.skip = segment.lines - LOG_CAPACITY;
    segment.lines = LOG_CAPACITY;
  }
  return push(std::move(segment));
}

std::string LogBuffer::push(Segment segment) noexcept {
  std::string reusable;
  {
    std::shared_ptr<const std::string> old_snapshot;  // declared first: released after the lock
    std::lock_guard lock(mutex_);
    reusable = store(std::move(segment), old_snapshot);
  }
  if (changes_) changes_->notify();
  return reusable;
}

std::string LogBuffer::store(Segment segment, std::shared_ptr<const std::string>& old_snapshot) noexcept {
  std::string reusable;
  // A fresh segment skips only the lines pushed beyond the capacity: stored, and dropped at once.
  stored_ += segment.skip + segment.lines;
  while (count_ > 0 && entries_ + segment.lines > LOG_CAPACITY) {
    Segment& oldest = segments_[head_];
    const std::size_t excess = entries_ + segment.lines - LOG_CAPACITY;
    if (oldest.lines <= excess) {
      entries_ -= oldest.lines;
      if (oldest.is_block && oldest.bytes.capacity() > reusable.capacity()) reusable.swap(oldest.bytes);
      oldest = Segment{};
      head_ = (head_ + 1) % LOG_CAPACITY;
      --count_;
    } else {  // only a block holds more than one entry
      oldest.skip += excess;
      oldest.lines -= excess;
      entries_ -= excess;
    }
  }
  entries_ += segment.lines;
  segments_[(head_ + count_) % LOG_CAPACITY] = std::move(segment);
  ++count_;
  old_snapshot = std::move(snapshot_);
  return reusable;
}

std::string LogBuffer::join() const {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count_; ++i) size += segments_[(head_ + i) % LOG_CAPACITY].bytes.size();
  std::string out;
  out.reserve(size + 2 * entries_);
  const auto add_entry = [&out](std::string_view text) {
    if (!out.empty()) out.push_back('\n');
    out.append(text);
    out.push_back('\n');
  };
  for (std::size_t i = 0; i < count_; ++i) {
    const Segment& segment = segments_[(head_ + i) % LOG_CAPACITY];
    if (!segment.is_block) {
      add_entry(segment.bytes);
      continue;
    }
    std::size_t from = 0;
    for (std::size_t line = 0; line < segment.skip; ++line) from = after_line(segment.bytes, from);
    for (std::size_t line = 0; line < segment.lines; ++line) {
      const std::size_t next = after_line(segment.bytes, from);
      std::string_view text(segment.bytes.data() + from, next - from);
      if (!(segment.last_unterminated && line + 1 == segment.lines)) {
        text.remove_suffix(1);  // the LF, and one CR before it
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      }
      if (is_valid_utf8(text)) {
        add_entry(text);
      } else {
        add_entry(to_valid_utf8(std::string(text)));
      }
      from = next;
    }
  }
  return out;
}

std::shared_ptr<const std::string> LogBuffer::collect_logs() const { return snapshot().text; }

LogsSnapshot LogBuffer::snapshot() const {
  static const auto empty = std::make_shared<const std::string>();
  std::lock_guard lock(mutex_);
  if (count_ == 0) return {empty, stored_, stored_};
  if (!snapshot_) snapshot_ = std::make_shared<const std::string>(join());
  return {snapshot_, stored_ - entries_, stored_};
}

std::uint64_t LogBuffer::next_entry() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

}  // namespace keso
