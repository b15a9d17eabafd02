#pragma once
// The process hub: the log buffer, the child slot and the capture of the child's standard error,
// served by a thread of its own. Starts and stops queue up for that thread and are answered on
// the caller's executor, so no caller waits on its own thread for a child to end; the logs are
// read from any thread.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "hub/child_slot.hpp"
#include "hub/log_buffer.hpp"
#include "hub/start_params.hpp"
#include "os/process.hpp"

namespace keso {

namespace detail {

// A move-only callable taking the reply text.
class Completion {
 public:
  Completion() = default;
  template <typename F>
  explicit Completion(F f) : call_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(std::string text) { call_->call(std::move(text)); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(std::string text) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(std::string text) override { f(std::move(text)); }
    F f;
  };
  std::unique_ptr<Base> call_;
};

// Hands the text to `handler` on its own executor, keeping that executor's work counted until then.
template <typename Handler>
Completion resume_on_executor(Handler handler) {
  auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
  return Completion([handler = std::move(handler), executor = std::move(executor)](std::string text) mutable {
    boost::asio::post(executor, [handler = std::move(handler), text = std::move(text)]() mutable {
      std::move(handler)(std::move(text));
    });
  });
}

}  // namespace detail

struct HubOptions {
  std::chrono::milliseconds slow_exit{};  // test seam: how long a terminated child takes to end
};

class Hub {
 public:
  using Options = HubOptions;

  // Starts the hub's thread; on failure, the system's error code.
  static std::variant<std::unique_ptr<Hub>, std::uint32_t> create(Options options = {});
  // Stops the held child and ends the thread. The service's hub lives as long as the process.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Completes with "" or the launch error text; see ChildSlot.
  template <typename Token>
  auto async_start_child(StartParams params, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::string)>(
        [this](auto handler, StartParams params) {
          submit(Command::start, std::move(params), detail::resume_on_executor(std::move(handler)));
        },
        token, std::move(params));
  }
  // Completes with "" once the held child has ended and its output is stored.
  template <typename Token>
  auto async_stop_child(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::string)>(
        [this](auto handler) { submit(Command::stop, {}, detail::resume_on_executor(std::move(handler))); }, token);
  }

  // The same, waiting on the calling thread.
  std::string start_child(StartParams params);
  std::string stop_child();

  std::shared_ptr<const std::string> collect_logs() const { return logs_.collect_logs(); }
  LogBuffer& logs() { return logs_; }
  // The held child's process id, for tests.
  std::optional<std::uint64_t> held_child_id() const;

 private:
  struct Command {
    enum Kind { start, stop, quit } kind;
    StartParams params;
    detail::Completion done;
  };

  Hub(Options options, std::unique_ptr<os::Waiter> waiter);
  void submit(Command::Kind kind, StartParams params, detail::Completion done);
  void run() noexcept;
  bool run_commands() noexcept;  // false after quit
  std::string wait_for(Command::Kind kind, StartParams params);

  LogBuffer logs_;
  ChildSlot slot_;
  const std::unique_ptr<os::Waiter> waiter_;
  std::mutex mutex_;
  std::deque<Command> commands_;
  std::atomic<std::uint64_t> held_id_{0};
  std::thread thread_;
};

}  // namespace keso
