#pragma once
// The last lines of the child's standard error, and the texts of failed launches.
#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace keso {

inline constexpr std::size_t LOG_CAPACITY = 100;

class LogBuffer {
 public:
  // Stores `text` followed by one LF, dropping the oldest entry when full.
  void push_line(std::string text) noexcept;
  // Every entry, oldest first, with one LF between consecutive entries.
  std::string collect_logs() const noexcept;

 private:
  mutable std::mutex mutex_;
  std::array<std::string, LOG_CAPACITY> entries_;  // a ring: head_ is the oldest
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// The process-wide buffer, created on first use.
LogBuffer& log_buffer() noexcept;

inline void push_line(std::string text) noexcept { log_buffer().push_line(std::move(text)); }
inline std::string collect_logs() noexcept { return log_buffer().collect_logs(); }

}  // namespace keso
