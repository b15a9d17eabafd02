#pragma once
// One bound on what clients can make a server hold: the bytes of answers that wait on their
// client (answer texts, queued frames and resets, output buffers), over all its connections. An
// answer that goes out at once is never counted; one the client is slow to take is counted
// while it waits. A text shared by several answers (the logs) is counted once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace keso::http::detail {

using Clock = std::chrono::steady_clock;

class AnswerBudget;

// What one connection holds. Changed on the connection's strand only; its emptiness and its
// stall are read from any thread.
class Holdings {
 public:
  Holdings() = default;
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;

  bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }
  // Since when its output has not moved while it held something (0: it holds nothing).
  Clock::rep stalled_since() const { return since_.load(std::memory_order_relaxed); }

 private:
  friend class AnswerBudget;
  void changed(bool was_empty);

  std::size_t owned_ = 0;
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::atomic<std::size_t> count_{0};  // owned bytes plus one per text
  std::atomic<Clock::rep> since_{0};
};

class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}

  void add(Holdings& holdings, std::size_t bytes);
  void remove(Holdings& holdings, std::size_t bytes);
  // A shared text: counted when its first holder takes it and until its last one lets it go.
  void hold(Holdings& holdings, std::shared_ptr<const std::string> text);
  void release(Holdings& holdings, const std::shared_ptr<const std::string>& text);
  // Gives back everything the connection still holds.
  void release_all(Holdings& holdings);
  // Its output moved: it is not stalled.
  static void progressed(Holdings& holdings);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  bool over() const { return held() > limit_; }

  // Waiting answers (see Limits::waiting_answers): at most `count_limit` at once, their bytes
  // within three quarters of the budget, so that they can never crowd out answers going out.
  // Counted from a true admit_wait() to end_wait().
  bool admit_wait(std::size_t bytes, std::size_t count_limit);
  void end_wait(std::size_t bytes);
  std::size_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  void count(std::size_t bytes);
  void uncount(std::size_t bytes);

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> waits_{0};
  std::atomic<std::size_t> waiting_bytes_{0};
  std::mutex texts_mutex_;
  std::unordered_map<const std::string*, std::size_t> text_holders_;
};

// Bytes held by every server of this process, for tests and fuzzers.
std::size_t answer_bytes_held_in_process();

}  // namespace keso::http::detail
