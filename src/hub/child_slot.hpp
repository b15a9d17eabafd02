#pragma once
// The one child program the service runs for its clients, with the capture of its standard
// error. Its operations run on the hub's strand, one at a time; the current child's end is
// watched all the time, so that it is seen (and the child reaped) as it happens.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/capture.hpp"
#include "hub/change_signal.hpp"
#include "hub/child_state.hpp"
#include "hub/log_buffer.hpp"
#include "hub/start_params.hpp"
#include "os/process.hpp"

namespace keso {

// The child's state as the answers report it, with a number that changes whenever it does; read
// from any thread.
class ChildRecord {
 public:
  explicit ChildRecord(ChangeSignal& changes) : changes_(changes) {}

  struct Seen {
    ChildState state;
    std::uint64_t version = 0;
  };
  Seen seen() const;
  void set(const ChildState& state);

 private:
  mutable std::mutex mutex_;
  Seen seen_;
  ChangeSignal& changes_;
};

class ChildSlot {
 public:
  // `slow_exit`: a test seam, time a terminated child takes to end.
  ChildSlot(boost::asio::any_io_executor strand, LogBuffer& logs, ChangeSignal& changes,
            std::chrono::milliseconds slow_exit = {});
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

  struct Started {
    std::string text;           // "" or the launch error text (which is also logged)
    std::uint64_t first_entry;  // the number of the first entry the new child (or its failure) adds
  };
  // Stops the current child, launches the new one and starts capturing its standard error.
  boost::asio::awaitable<Started> start_child(StartParams params);
  // Terminates the current child, if it has not ended, and waits until it has, without blocking the
  // thread; what it wrote before has then been stored and its capture has ended. Returns "".
  boost::asio::awaitable<std::string> stop_child();

  // The current child's id, until a stop or the next start lets it go (even once it has ended).
  std::optional<std::uint64_t> current_child_id() const;
  ChildRecord::Seen state() const { return record_->seen(); }

 private:
  struct ChildRun;
  // Watches the child's end from now on; where it cannot be waited for, it is looked for.
  void watch(const std::shared_ptr<ChildRun>& run, const std::shared_ptr<ChildRecord>& record);
  static boost::asio::awaitable<void> look_for_end(std::shared_ptr<ChildRun> run, std::shared_ptr<ChildRecord> record);
  // The child has ended and is reaped: its end is told once its capture has taken in what the
  // pipe holds.
  static void child_ended(const std::shared_ptr<ChildRun>& run, const std::shared_ptr<ChildRecord>& record,
                          const os::ExitStatus& status);
  static void tell_end(ChildRun& run, ChildRecord& record, const os::ExitStatus& status);

  boost::asio::any_io_executor strand_;
  LogBuffer& logs_;
  const std::chrono::milliseconds slow_exit_;
  // Shared with the watching of the child's end, which may outlive the slot's turn.
  std::shared_ptr<ChildRecord> record_;
  std::shared_ptr<ChildRun> run_;  // the current child
  std::shared_ptr<OutputCapture> capture_;
};

}  // namespace keso
