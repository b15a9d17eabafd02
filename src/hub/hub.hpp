#pragma once
// The process hub: the log buffer, the child slot and the capture of the child's standard error.
// Starts and stops run on the hub's own strand, one at a time and in order, and never block a
// thread: waiting for a child to end and reading its output are asynchronous. The logs and the
// child's state are read from any thread.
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

#include "hub/change_signal.hpp"
#include "hub/child_slot.hpp"
#include "hub/child_state.hpp"
#include "hub/log_buffer.hpp"
#include "hub/start_params.hpp"

namespace keso {

struct HubOptions {
  std::chrono::milliseconds slow_exit{};  // test seam: how long a terminated child takes to end
};

// What a start or a stop answers with.
struct CommandOutcome {
  std::string text;          // start: "" or the launch error text; stop: ""
  ChildState child;          // the child's state once the command is done
  std::uint64_t next_entry;  // start: the number of the first entry the new program (or its
                             // launch failure) adds; stop: the next number after the drain
};

// The logs and the child's state, read together, with the versions that identify them.
struct HubView {
  LogsSnapshot logs;
  ChildState child;
  std::uint64_t child_version = 0;
};

class Hub {
 public:
  // `executor`: the runtime the hub's strand runs on.
  explicit Hub(const boost::asio::io_context::executor_type& executor, HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  template <typename Token>
  auto async_start_child(StartParams params, Token&& token) {
    return boost::asio::co_spawn(strand_, command(Command::start, std::move(params)), std::forward<Token>(token));
  }
  // Completes once the held child has ended and its output is stored.
  template <typename Token>
  auto async_stop_child(Token&& token) {
    return boost::asio::co_spawn(strand_, command(Command::stop, {}), std::forward<Token>(token));
  }

  std::shared_ptr<const std::string> collect_logs() const { return logs_.collect_logs(); }
  HubView view() const;
  // Signalled whenever the logs or the child's state change.
  ChangeSignal& changes() { return changes_; }
  // The held child's process id, for tests.
  std::optional<std::uint64_t> held_child_id() const;

 private:
  enum class Command { start, stop };
  boost::asio::awaitable<CommandOutcome> command(Command kind, StartParams params);

  // Over the concrete executor: small enough to be passed around without a shared copy.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  ChangeSignal changes_;
  LogBuffer logs_{&changes_};
  ChildSlot slot_;
  // Commands wait here, in order, while one runs: each may wait for a child to end.
  bool busy_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  std::atomic<std::uint64_t> held_id_{0};
};

}  // namespace keso
