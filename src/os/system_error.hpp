#pragma once
// The operating system's description of an error code, as the service shows it to clients.
#include <cstdint>
#include <string>

namespace keso::os {

// Windows: FormatMessageW's text (ntdll's table for codes with the NT facility bit), trailing
// white space removed, or the documented fallback texts. POSIX: strerror's text.
std::string system_message(std::uint32_t code);

// The system's code for memory running out (POSIX ENOMEM, Windows ERROR_NOT_ENOUGH_MEMORY).
extern const std::uint32_t OUT_OF_MEMORY;

// "<system_message> (os error N)": the launch error text for an operating-system failure.
std::string os_error_text(std::uint32_t code);

}  // namespace keso::os
