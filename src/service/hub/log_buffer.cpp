#include "service/hub/log_buffer.hpp"

namespace keso {

void LogBuffer::push_line(std::string text) noexcept {
  text.push_back('\n');
  std::string dropped;  // released after the lock, not under it
  {
    std::lock_guard lock(mutex_);
    if (count_ == LOG_CAPACITY) {
      dropped = std::move(entries_[head_]);
      entries_[head_] = std::move(text);
      head_ = (head_ + 1) % LOG_CAPACITY;
    } else {
      entries_[(head_ + count_) % LOG_CAPACITY] = std::move(text);
      ++count_;
    }
  }
}

std::string LogBuffer::collect_logs() const noexcept {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return {};
  std::size_t size = count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) size += entries_[(head_ + i) % LOG_CAPACITY].size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) out.push_back('\n');
    out += entries_[(head_ + i) % LOG_CAPACITY];
  }
  return out;
}

LogBuffer& log_buffer() noexcept {
  // Never destroyed: capture threads may still push while the process exits.
  static LogBuffer* const buffer = new LogBuffer;
  return *buffer;
}

}  // namespace keso
