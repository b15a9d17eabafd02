#pragma once
// Wakes the answers that wait for the logs or the child's state to change. A change is signalled
// from any thread; each waiter is woken on its own executor, which must be a strand or a context
// run by one thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace keso {

class ChangeSignal {
 public:
  class Watch {
   public:
    explicit Watch(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
    // True at the first change after the watch began (at once if one came already), false when
    // `deadline` passes first.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    friend class ChangeSignal;
    boost::asio::steady_timer timer_;
    std::atomic<bool> changed_{false};
  };

  // A watch for the next change, begun now.
  std::shared_ptr<Watch> watch(const boost::asio::any_io_executor& executor);
  // Wakes every watch begun before; never throws (a watch that could not be woken sees its
  // deadline instead).
  void notify() noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Watch>> watches_;
};

}  // namespace keso
