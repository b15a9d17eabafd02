#pragma once
// Copies a child's standard error into the log buffer, line by line.
#include <cstddef>
#include <span>
#include <string>

#include "hub/log_buffer.hpp"
#include "os/process.hpp"

namespace keso {

inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Turns what is read into blocks of whole lines for the log buffer. Each read lands right after
// the unfinished line of the reads before it, so completing a line copies nothing, and a block
// goes to the buffer as it was read.
class LineCollector {
 public:
  explicit LineCollector(LogBuffer& logs) : logs_(logs) {}

  // Where the next read goes: CAPTURE_BUFFER_SIZE bytes.
  std::span<char> read_buffer();
  // `n` bytes were read into read_buffer().
  void received(std::size_t n);
  // The end of the stream: an unfinished last line is still a line.
  void finish();

 private:
  LogBuffer& logs_;
  std::string block_;         // the unfinished line, then room for a read
  std::size_t pending_ = 0;   // length of the unfinished line
  std::string spare_;         // a buffer the log buffer gave back
};

// Reads until every writer has closed the pipe or a read fails; then closes the pipe.
void capture_output(os::PipeReader reader, LogBuffer& logs) noexcept;

}  // namespace keso
