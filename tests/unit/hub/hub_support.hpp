#pragma once
// A hub of the test's own, on a runtime of its own, with blocking forms of its operations.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "test_support.hpp"

namespace keso::test {

class TestHub {
  static boost::asio::io_context& kept_runtime() {
    static auto* const kept = new std::vector<std::unique_ptr<boost::asio::io_context>>;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    return *kept->emplace_back(std::make_unique<boost::asio::io_context>());
  }

 public:
  // Returns once the runtime's thread runs. Under Wine, a thread still starting up while
  // another thread posts to the runtime it is about to run has been seen to leave both waiting
  // for ever (one run in ten, always at a hub's first start).
  // The promise lives in the thread: set_value may still touch it after the waiter has woken.
  explicit TestHub(HubOptions options = {}) : hub_(runtime_.get_executor(), options) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, running = std::move(running)]() mutable {
      running.set_value();
      runtime_.run();
    });
    started.wait();
  }
  ~TestHub() {
    stop_child();
    work_.reset();
    thread_.join();
  }

  std::string start_child(StartParams params) { return start(std::move(params)).text; }
  std::string stop_child() { return stop().text; }
  CommandOutcome start(StartParams params) {
    return hub_.async_start_child(std::move(params), boost::asio::use_future).get();
  }
  CommandOutcome stop() { return hub_.async_stop_child(boost::asio::use_future).get(); }
  HubView view() const { return hub_.view(); }
  Hub& hub() { return hub_; }
  std::shared_ptr<const std::string> collect_logs() const { return hub_.collect_logs(); }
  std::optional<std::uint64_t> current_child_id() const { return hub_.current_child_id(); }

 private:
  // Never destroyed, as the service's own is not: under Wine, a runtime destroyed at the end of a
  // test has corrupted the memory of a later one in up to one run in two (something the completion
  // port or the thread pool still delivered to the freed one). The runtimes stay reachable, so
  // the leak checker does not count them; each keeps a completion port or an epoll set.
  boost::asio::io_context& runtime_ = kept_runtime();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{runtime_.get_executor()};
  Hub hub_;
  std::thread thread_;
};

inline std::unique_ptr<TestHub> make_hub(HubOptions options = {}) { return std::make_unique<TestHub>(options); }

}  // namespace keso::test
