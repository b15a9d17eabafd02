#pragma once
// The process hub: the log buffer, the child slot and the capture of the child's standard error.
// Starts and stops run on the hub's own strand, one at a time and in order, and never block a
// thread: waiting for a child to end and reading its output are asynchronous. The logs are read
// from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "hub/child_slot.hpp"
#include "hub/log_buffer.hpp"
#include "hub/start_params.hpp"

namespace keso {

struct HubOptions {
  std::chrono::milliseconds slow_exit{};  // test seam: how long a terminated child takes to end
};

class Hub {
 public:
  // `executor`: the runtime the hub's strand runs on.
  explicit Hub(const boost::asio::io_context::executor_type& executor, HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Completes with "" or the launch error text; see ChildSlot.
  template <typename Token>
  auto async_start_child(StartParams params, Token&& token) {
    return boost::asio::co_spawn(strand_, command(Command::start, std::move(params)), std::forward<Token>(token));
  }
  // Completes with "" once the held child has ended and its output is stored.
  template <typename Token>
  auto async_stop_child(Token&& token) {
    return boost::asio::co_spawn(strand_, command(Command::stop, {}), std::forward<Token>(token));
  }

  std::shared_ptr<const std::string> collect_logs() const { return logs_.collect_logs(); }
  LogBuffer& logs() { return logs_; }
  // The held child's process id, for tests.
  std::optional<std::uint64_t> held_child_id() const;

 private:
  enum class Command { start, stop };
  boost::asio::awaitable<std::string> command(Command kind, StartParams params);

  // Over the concrete executor: small enough to be passed around without a shared copy.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  LogBuffer logs_;
  ChildSlot slot_;
  // Commands wait here, in order, while one runs: each may wait for a child to end.
  bool busy_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  std::atomic<std::uint64_t> held_id_{0};
};

}  // namespace keso
