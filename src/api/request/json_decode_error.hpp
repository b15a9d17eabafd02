#pragma once
// The outcome of a failed start-body decode: what went wrong and where.
#include <cstddef>
#include <string>
#include <string_view>

namespace keso {

struct JsonDecodeError {
  std::string message;
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // bytes between the start of the line and the position

  // message + " at line " + line + " column " + column
  std::string display() const;
};

// Places `message` at byte offset `position` of `text`: line feeds before it start new lines;
// carriage returns and the bytes of multi-byte characters count as ordinary bytes.
JsonDecodeError json_decode_error_at(std::string message, std::string_view text, std::size_t position);

}  // namespace keso
