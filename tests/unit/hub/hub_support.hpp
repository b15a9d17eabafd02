#pragma once
// A hub of the test's own, on a runtime of its own, with blocking forms of its operations.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hub/hub.hpp"
#include "test_support.hpp"

namespace keso::test {

class TestHub {
 public:
  // Returns once the runtime's thread runs. Under Wine, a thread still starting up while
  // another thread posts to the runtime it is about to run has been seen to leave both waiting
  // for ever (one run in ten, always at a hub's first start).
  explicit TestHub(HubOptions options = {}) : hub_(runtime_.get_executor(), options) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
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

  std::string start_child(StartParams params) {
    return hub_.async_start_child(std::move(params), boost::asio::use_future).get();
  }
  std::string stop_child() { return hub_.async_stop_child(boost::asio::use_future).get(); }
  std::shared_ptr<const std::string> collect_logs() const { return hub_.collect_logs(); }
  std::optional<std::uint64_t> held_child_id() const { return hub_.held_child_id(); }

 private:
  boost::asio::io_context runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{runtime_.get_executor()};
  Hub hub_;
  std::thread thread_;
};

inline std::unique_ptr<TestHub> make_hub(HubOptions options = {}) { return std::make_unique<TestHub>(options); }

}  // namespace keso::test
