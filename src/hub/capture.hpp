#pragma once
// Copies a child's standard error into the log buffer, line by line, on the hub's strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "hub/log_buffer.hpp"
#include "os/process.hpp"

namespace keso {

// A read takes up to this much: a busy writer's lines come in few reads. No more than a third of
// MAX_ENTRY_SIZE, so that a line that lies wholly within one read is always one the reader of
// the logs may repair (a longer line is cut as it arrives, which is looked for only at the
// start of each read).
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 16 * 1024;
// The longest entry: a longer line is stored as several entries of at most this size.
inline constexpr std::size_t MAX_ENTRY_SIZE = 65536;

// Turns what is read into blocks of whole lines for the log buffer. Each read lands right after
// the unfinished line of the reads before it, so completing a line copies nothing, and a block
// goes to the buffer as it was read.
// The sizes a LineCollector cuts by; other than the service's only for the fuzzer, whose inputs
// then reach every path while they stay small. A read is at most a third of an entry (see above).
struct CaptureSizes {
  std::size_t read = CAPTURE_BUFFER_SIZE;
  std::size_t max_entry = MAX_ENTRY_SIZE;
};

class LineCollector {
 public:
  explicit LineCollector(LogBuffer& logs, CaptureSizes sizes = {});

  // Where the next read goes: `CaptureSizes::read` bytes.
  std::span<char> read_buffer();
  // `n` bytes were read into read_buffer().
  void received(std::size_t n);
  // The end of the stream: an unfinished last line is still a line.
  void finish();
  // A failed read: nothing says the unfinished line was complete, so it is dropped.
  void drop();

 private:
  void add_to_long_line(std::string_view bytes);
  void end_long_line(bool terminated);
  void push_long_line_entry();

  LogBuffer& logs_;
  const CaptureSizes sizes_;
  const std::size_t checked_line_limit_;  // see capture.cpp
  std::string block_;         // the unfinished line, then room for a read
  std::size_t pending_ = 0;   // length of the unfinished line
  std::string spare_;         // a buffer the log buffer gave back
  // A line too long to be left for the reader of the logs to check (its repaired text could
  // pass MAX_ENTRY_SIZE) is repaired as it arrives and stored in pieces; only the last piece
  // waits here.
  bool in_long_line_ = false;
  std::string long_text_;     // valid UTF-8
  std::string unfinished_;    // a character whose last bytes have not arrived yet
};

// The capture of one child's standard error: a task on the hub's strand that reads the pipe
// until every writer has closed it, a read fails, or the hub ends it.
class OutputCapture {
 public:
  // The pipe is given to the runtime at once (which may throw boost::system::system_error).
  OutputCapture(const boost::asio::any_io_executor& strand, os::PipeReader reader, LogBuffer& logs);

  // Reads until the end; the capture keeps itself (shared) while it runs.
  static void start(std::shared_ptr<OutputCapture> capture);
  // When the child's end is seen: takes in what the pipe holds now (all the child wrote; an
  // unfinished last line too if no writer is left), without waiting for writers the child left
  // behind, then calls `then` on the strand, which tells the end; the capture goes on reading
  // for those writers. At once when the capture has ended.
  void take_in_now(std::function<void()> then);
  // After the child has ended: takes in what the pipe holds now, without waiting for writers
  // the child left behind, and closes the pipe, which breaks it for them. Completes once the
  // capture has ended; nothing is stored for it afterwards.
  boost::asio::awaitable<void> drain_and_end();

 private:
  boost::asio::awaitable<void> run();
  // A read that takes what the pipe holds but waits for nothing more: cancelled as it begins, it
  // completes with what was there, with the end of the stream, or with nothing (aborted).
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_or_nothing(std::span<char> buffer);
  bool taking_in() const { return static_cast<bool>(taken_in_); }
  void took_in();
  void end();
  // A step that may allocate; false when memory ran out, which ends the capture.
  template <typename Step>
  bool guarded(Step step);

  os::CapturePipe pipe_;
  LineCollector collector_;
  std::function<void()> taken_in_;  // told once what the pipe held at the child's end is stored
  bool ending_ = false;            // the hub asked for the end
  bool ended_ = false;
  boost::asio::steady_timer done_;  // cancelled when the capture has ended
};

}  // namespace keso
