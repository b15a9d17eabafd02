#pragma once
// The last lines of the child's standard error, and the texts of failed launches.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace keso {

inline constexpr std::size_t LOG_CAPACITY = 100;

class LogBuffer {
 public:
  // Stores `text` followed by one LF, dropping the oldest entry when full.
  void push_line(std::string text) noexcept;

  // Stores every line of `bytes` as an entry of its own, in order, dropping the oldest entries as
  // needed. `bytes` holds `lines` lines (at least 1), each ending with LF, except that the last
  // one has none when `last_unterminated`. An entry is its line without the LF and without one CR
  // before it, with ill-formed UTF-8 replaced by U+FFFD; that work is left until the logs are
  // read, since most captured lines are dropped unread. Returns a dropped block's buffer, for
  // the caller to reuse (empty when none was dropped).
  std::string push_lines(std::string bytes, std::size_t lines, bool last_unterminated) noexcept;

  // Every entry, oldest first, with one LF between consecutive entries: one immutable text,
  // made once per change and shared by every reader until the next push. Throws only when
  // memory runs out.
  std::shared_ptr<const std::string> collect_logs() const;

 private:
  // One pushed text (an entry), or a block of captured lines of which the first `skip` have
  // been dropped; they are passed over when the logs are read, not looked for when dropped.
  struct Segment {
    std::string bytes;
    std::size_t skip = 0;
    std::size_t lines = 0;
    bool is_block = false;
    bool last_unterminated = false;
  };

  std::string push(Segment segment) noexcept;
  std::string join() const;

  mutable std::mutex mutex_;
  // A ring: head_ is the oldest. Every segment holds at least one entry, so LOG_CAPACITY do.
  std::array<Segment, LOG_CAPACITY> segments_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t entries_ = 0;
  // Logs are read far more often than a quiet child writes.
  mutable std::shared_ptr<const std::string> snapshot_;
};

}  // namespace keso
