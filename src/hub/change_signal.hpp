#pragma once
// Wakes the answers that wait for the logs or the child's state to change. Changes are counted;
// a waiter names the count it saw and sleeps until the count has passed it. A change is
// signalled from any thread; each waiter is woken on its own executor, which must be a strand or
// a context run by one thread.
//
// Beginning and ending a wait cost O(1) under the lock (and O(log n) for its timer), however many
// wait; a change wakes each waiter once.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace keso {

class ChangeSignal {
 public:
  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  // The number of changes so far.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  // True once the count has passed `seen` (at once if it already has); false when `deadline`
  // passes first, or when the awaiting coroutine is cancelled.
  boost::asio::awaitable<bool> wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  // Counts a change and wakes every waiter; never throws (a waiter that could not be woken
  // sees its deadline instead).
  void notify() noexcept;

  // Waiters asleep now, for tests.
  std::size_t waiting() const;

 private:
  struct Waiter;
  void unlink(Waiter& waiter);

  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> version_{0};
  // The waiters of the current generation, in a list that runs through them. A change takes the
  // whole list and starts a new generation: a waiter of an older one is the waker's, not the
  // list's.
  Waiter* first_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t count_ = 0;
};

}  // namespace keso
