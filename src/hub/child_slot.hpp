#pragma once
// The one child program the service runs for its clients, with the capture of its standard
// error. Its operations run on the hub's strand, one at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hub/capture.hpp"
#include "hub/log_buffer.hpp"
#include "hub/start_params.hpp"
#include "os/process.hpp"

namespace keso {

class ChildSlot {
 public:
  // `slow_exit`: a test seam, time a terminated child takes to end.
  ChildSlot(boost::asio::any_io_executor strand, LogBuffer& logs, std::chrono::milliseconds slow_exit = {})
      : strand_(std::move(strand)), logs_(logs), slow_exit_(slow_exit) {}
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

  // Stops the held child, launches the new one and starts capturing its standard error. Returns
  // "" or the launch error text (which is also logged).
  boost::asio::awaitable<std::string> start_child(StartParams params);
  // Terminates the held child, if any, and waits until it has ended, without blocking the
  // thread; what it wrote before has then been stored and its capture has ended. Returns "".
  boost::asio::awaitable<std::string> stop_child();

  std::optional<std::uint64_t> held_child_id() const;

 private:
  boost::asio::any_io_executor strand_;
  LogBuffer& logs_;
  const std::chrono::milliseconds slow_exit_;
  std::optional<os::ChildProcess> child_;
  std::shared_ptr<OutputCapture> capture_;
};

}  // namespace keso
