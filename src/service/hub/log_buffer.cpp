#include "service/hub/log_buffer.hpp"

namespace keso {
namespace {

constexpr std::size_t joined_keep_limit = 64 * 1024;
// An entry keeps a larger buffer only while it holds a text that needs it.
constexpr std::size_t entry_keep_capacity = 4096;

}  // namespace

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
    joined_current_ = false;
  }
}

void LogBuffer::push_lines(std::span<const std::string_view> texts) noexcept {
  // Earlier texts of a long batch would only be dropped again before anyone could read them.
  if (texts.size() > LOG_CAPACITY) texts = texts.last(LOG_CAPACITY);
  if (texts.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::string_view text : texts) {
    std::string* entry;
    if (count_ == LOG_CAPACITY) {
      entry = &entries_[head_];
      head_ = (head_ + 1) % LOG_CAPACITY;
    } else {
      entry = &entries_[(head_ + count_) % LOG_CAPACITY];
      ++count_;
    }
    if (entry->capacity() > entry_keep_capacity && text.size() < entry_keep_capacity) std::string().swap(*entry);
    entry->reserve(text.size() + 1);
    entry->assign(text);
    entry->push_back('\n');
  }
  joined_current_ = false;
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
