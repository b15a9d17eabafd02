#pragma once
// A connection's one deadline: a timer that sleeps until the deadline and no longer. A nearer
// deadline re-arms it; a later one costs nothing now: the pending wait ends at the old instant,
// finds nothing due and sleeps on to the new one. An idle connection thus sleeps, in one wait,
// until its idle limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>

namespace keso::http::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `passed(owner)` runs on `executor` (the owner's strand) when the deadline has passed, once;
  // the deadline is then unset, and `passed` may set the next one.
  using Passed = void (*)(void* owner);
  Deadline(const boost::asio::any_io_executor& executor, void* owner, Passed passed);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(Clock::time_point when);
  Clock::time_point when() const { return deadline_; }

  // Ends the pending wait and completes once it is gone, so that nothing refers to the owner
  // any more; the deadline does nothing after it. On the owner's strand.
  boost::asio::awaitable<void> stop();

  // For tests: when the pending wait ends (max: none), and how many waits have ended so far.
  Clock::time_point armed_for() const { return armed_; }
  std::size_t wakes() const { return wakes_; }

 private:
  void arm(Clock::time_point when);
  void on_wait(unsigned generation);

  boost::asio::steady_timer timer_;
  void* const owner_;
  const Passed passed_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  unsigned generation_ = 0;  // of the latest wait: a re-armed timer still completes the one before
  unsigned pending_ = 0;     // waits begun and not yet completed
  std::size_t wakes_ = 0;
  bool stopped_ = false;
};

// Waits of every connection's deadline in this process that have ended, for tests.
std::size_t deadline_wakes_in_process();

}  // namespace keso::http::detail
