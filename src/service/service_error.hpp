#pragma once
// The service host's error value, its one-line rendering, and the wide service name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keso {

inline constexpr std::string_view SERVICE_NAME = "KESOHelperService";

struct ServiceError {
  struct Os {
    std::uint32_t code;
  };
  struct ArgumentHasNulByte {
    std::string_view label;
  };
  std::variant<Os, ArgumentHasNulByte> value;

  static ServiceError os(std::uint32_t code) { return {Os{code}}; }
};

// `Os { code: N, kind: Uncategorized, message: "..." }` with the message escaped.
std::string render_os_error(std::uint32_t code, std::string_view message);

// "Error: " and the rendering, then one LF. The OS message is the platform's service message.
std::string error_line(const ServiceError& error);

// The system's text for a service error code. On Linux, where no service manager has such
// codes, the Windows texts of the codes the host can raise, so both builds say the same.
std::string service_error_message(std::uint32_t code);

// UTF-16 with one terminating NUL; fails on a NUL anywhere but at the very end.
std::optional<std::u16string> to_wide_string(std::string_view text);

}  // namespace keso
