#pragma once
// The process hub: the log buffer, the child slot and the capture of the child's standard error.
// Starts and stops run on the hub's own strand, one at a time and in order, and never block a
// thread: waiting for a child to end and reading its output are asynchronous. The logs and the
// child's state are read from any thread.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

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
  std::uint64_t next_entry = 0;  // start: the number of the first entry the new program (or its
                                 // launch failure) adds; stop: the next number after the drain
};

// The logs and the child's state, read together, with the versions that identify them.
struct HubView {
  std::uint64_t change = 0;  // the change count, read before the rest: a later change passes it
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

  // Both complete with (exception, outcome): an exception only when the hub ran out of memory.
  template <typename Token>
  auto async_start_child(StartParams params, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::exception_ptr, CommandOutcome)>(
        [this](auto handler, StartParams params) { submit(StartCommand{std::move(params), std::move(handler)}); },
        token, std::move(params));
  }
  // Completes once the current child has ended and its output is stored.
  template <typename Token>
  auto async_stop_child(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::exception_ptr, CommandOutcome)>(
        [this](auto handler) { submit(StopCommand{std::move(handler)}); }, token);
  }

  std::shared_ptr<const std::string> collect_logs() const { return logs_.collect_logs(); }
  HubView view() const;
  // Signalled whenever the logs or the child's state change.
  ChangeSignal& changes() { return changes_; }
  // The current child's process id, for tests.
  std::optional<std::uint64_t> current_child_id() const;

 private:
  using Completion = boost::asio::any_completion_handler<void(std::exception_ptr, CommandOutcome)>;
  struct StartCommand {
    StartParams params;
    Completion done;
  };
  struct StopCommand {
    Completion done;
  };
  using Command = std::variant<StartCommand, StopCommand>;
  struct Queued {
    Command command;
    // The caller's executor, kept busy until the command completes there.
    boost::asio::any_completion_executor caller;
  };

  // Queues the command on the strand, and starts the worker unless it runs.
  void submit(Command command);
  void start_worker();
  // Takes the commands in order, one at a time (each may wait for a child to end), until none is
  // left; the next command starts it again.
  boost::asio::awaitable<void> work();
  boost::asio::awaitable<CommandOutcome> run(Command& command);

  // Over the concrete executor: small enough to be passed around without a shared copy.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  ChangeSignal changes_;
  LogBuffer logs_{&changes_};
  ChildSlot slot_;
  std::deque<Queued> queue_;  // on the strand
  bool working_ = false;
  std::atomic<std::uint64_t> current_id_{0};
};

}  // namespace keso
