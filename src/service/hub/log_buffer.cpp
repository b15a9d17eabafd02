#include "service/hub/log_buffer.hpp"

namespace keso {
namespace {

constexpr std::size_t joined_keep_limit = 64 * 1024;

}  // namespace

void LogBuffer::push_line(std::string text) noexcept {
  push_lines({&text, 1});  // the dropped entry, if any, is released here, after the lock
}

void LogBuffer::push_lines(std::span<std::string> texts) noexcept {
  // Earlier texts of a long batch would only be dropped again before anyone could read them.
  if (texts.size() > LOG_CAPACITY) texts = texts.last(LOG_CAPACITY);
  for (auto& text : texts) text.push_back('\n');
  std::lock_guard lock(mutex_);
  for (auto& text : texts) {
    if (count_ == LOG_CAPACITY) {
      entries_[head_].swap(text);
      head_ = (head_ + 1) % LOG_CAPACITY;
    } else {
      entries_[(head_ + count_) % LOG_CAPACITY].swap(text);
      ++count_;
    }
  }
  if (!texts.empty()) joined_current_ = false;
}

std::string LogBuffer::join() const {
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

std::string LogBuffer::collect_logs() const noexcept {
  std::lock_guard lock(mutex_);
  if (joined_current_) return joined_;
  std::string out = join();
  if (out.size() <= joined_keep_limit) {
    joined_ = out;
    joined_current_ = true;
  } else {
    std::string().swap(joined_);
  }
  return out;
}

LogBuffer& log_buffer() noexcept {
  // Never destroyed: capture threads may still push while the process exits.
  static LogBuffer* const buffer = new LogBuffer;
  return *buffer;
}

}  // namespace keso
