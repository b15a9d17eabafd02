#include "api/request/json_decode_error.hpp"

#include <algorithm>

namespace keso {

std::string JsonDecodeError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonDecodeError json_decode_error_at(std::string message, std::string_view text, std::size_t position) {
  const std::string_view before = text.substr(0, std::min(position, text.size()));
  const std::size_t last_lf = before.rfind('\n');
  JsonDecodeError error{std::move(message), 1, before.size()};
  if (last_lf != std::string_view::npos) {
    error.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    error.column = before.size() - last_lf - 1;
  }
  return error;
}

}  // namespace keso
