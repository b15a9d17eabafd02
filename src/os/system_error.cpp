#include "os/system_error.hpp"

namespace keso::os {

std::string os_error_text(std::uint32_t code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace keso::os
