#pragma once
// The last lines of the child's standard error, and the texts of failed launches.
#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace keso {

inline constexpr std::size_t LOG_CAPACITY = 100;

class LogBuffer {
 public:
  // Stores `text` followed by one LF, dropping the oldest entry when full.
  void push_line(std::string text) noexcept;
  // Stores a copy of each text as push_line would, in order, under one hold of the lock; the
  // dropped entries' buffers are reused for the copies.
  void push_lines(std::span<const std::string_view> texts) noexcept;
  // Every entry, oldest first, with one LF between consecutive entries.
  std::string collect_logs() const noexcept;

 private:
  std::string join() const;

  mutable std::mutex mutex_;
  std::array<std::string, LOG_CAPACITY> entries_;  // a ring: head_ is the oldest
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // Logs are read far more often than a quiet child writes: the joined text is kept until the
  // next push, unless it is too large to hold twice.
  mutable std::string joined_;
  mutable bool joined_current_ = false;
};

// The process-wide buffer, created on first use.
LogBuffer& log_buffer() noexcept;

inline void push_line(std::string text) noexcept { log_buffer().push_line(std::move(text)); }
inline std::string collect_logs() noexcept { return log_buffer().collect_logs(); }

}  // namespace keso
