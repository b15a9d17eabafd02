// Watching a child's end through its process descriptor, given to the runtime as a descriptor of
// its own: the same under the real process layer and the hub model's fake one, each of which
// says how a child is reaped.
#include <unistd.h>

#include <exception>
#include <utility>

#include "os/process.hpp"

namespace keso::os {

bool ChildProcess::watch_end(const boost::asio::any_io_executor& executor, std::function<void(bool)> handler) {
  if (pid_ <= 0 || reaped_ || pidfd_ < 0 || end_watch_) return false;
  try {
    auto watch = std::make_unique<boost::asio::posix::stream_descriptor>(executor);
    boost::system::error_code error;
    watch->assign(pidfd_, error);
    if (error) return false;
    end_watch_ = std::move(watch);
  } catch (const std::exception&) {
    return false;
  }
  on_end_ = std::move(handler);
  wait_for_end();
  return true;
}

void ChildProcess::wait_for_end() {
  // The runtime asks the kernel again as each wait is queued, so an end before it is seen too.
  end_watch_->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return std::exchange(on_end_, {})(false);
    if (reap_if_ended()) return std::exchange(on_end_, {})(true);
    wait_for_end();
  });
}

void ChildProcess::close_descriptor() {
  // Once given to the runtime, the descriptor is its to close.
  if (end_watch_) {
    boost::system::error_code ignored;
    end_watch_->close(ignored);
    end_watch_.reset();
    pidfd_ = -1;
  } else if (pidfd_ >= 0) {
    ::close(std::exchange(pidfd_, -1));
  }
}

}  // namespace keso::os
