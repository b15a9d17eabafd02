// Looking for a child's end where it cannot be waited for: the same on every platform, and under
// the fuzzers' fake process layer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "os/process.hpp"

namespace keso::os {

boost::asio::awaitable<ExitStatus> ChildProcess::ended(boost::asio::any_io_executor executor) {
  boost::asio::steady_timer pause(executor);
  while (!reap_if_ended()) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return status_;
}

}  // namespace keso::os
