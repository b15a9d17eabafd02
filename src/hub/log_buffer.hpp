#pragma once
// The last lines of the child's standard error, and the texts of failed launches.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hub/change_signal.hpp"

namespace keso {

inline constexpr std::size_t LOG_CAPACITY = 100;

// The logs as one answer shows them: the text, and the numbers of the entries it holds.
struct LogsSnapshot {
  std::shared_ptr<const std::string> text;
  std::uint64_t first = 0;  // the number of its first entry
  std::uint64_t next = 0;   // one past its last: the number the next stored entry gets
};

class LogBuffer {
 public:
  // `changes`, when given, is notified after every push.
  explicit LogBuffer(ChangeSignal* changes = nullptr) : changes_(changes) {}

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
  // The same text with its entries' numbers: entries are numbered from 0 in the order they are
  // stored (lines of a block pushed beyond the capacity included).
  LogsSnapshot snapshot() const;
  // The number the next stored entry gets.
  std::uint64_t next_entry() const;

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
  std::string store(Segment segment, std::shared_ptr<const std::string>& old_snapshot) noexcept;
  std::string join() const;

  mutable std::mutex mutex_;
  // A ring: head_ is the oldest. Every segment holds at least one entry, so LOG_CAPACITY do.
  std::array<Segment, LOG_CAPACITY> segments_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t entries_ = 0;
  std::uint64_t stored_ = 0;  // entries ever stored
  ChangeSignal* const changes_;
  // Logs are read far more often than a quiet child writes.
  mutable std::shared_ptr<const std::string> snapshot_;
};

}  // namespace keso
