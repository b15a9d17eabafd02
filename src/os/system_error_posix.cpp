#include <cerrno>
#include <cstring>

#include "os/system_error.hpp"

namespace keso::os {

const std::uint32_t OUT_OF_MEMORY = ENOMEM;

std::string system_message(std::uint32_t code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text;
}

}  // namespace keso::os
