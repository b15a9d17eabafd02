/*
 * Renders a ServiceError as the one line written to standard error, and converts text to
 * NUL-terminated UTF-16. An Os error becomes Winapi(...) carrying the platform's escaped service
 * message. A NUL-byte error names its label.
 */
#include "service/service_error.hpp"

#include "os/system_error.hpp"
#include "text/text.hpp"
#include "text/utf.hpp"

namespace keso {

std::string render_os_error(std::uint32_t code, std::string_view message) {
  std::string out = "Os { code: " + std::to_string(code) + ", kind: Uncategorized, message: \"";
  append_escaped(out, message);
  out += "\" }";
  return out;
}

std::string error_line(const ServiceError& error) {
  std::string line = "Error: ";
  if (const auto* os = std::get_if<ServiceError::Os>(&error.value)) {
    line += "Winapi(" + render_os_error(os->code, service_error_message(os->code)) + ")";
  } else {
    line += "ArgumentHasNulByte(\"";
    append_escaped(line, std::get<ServiceError::ArgumentHasNulByte>(error.value).label);
    line += "\")";
  }
  line += '\n';
  return line;
}

std::optional<std::u16string> to_wide_string(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  const auto nul = wide.find(u'\0');
  if (nul == std::u16string::npos) {
    wide.push_back(u'\0');
  } else if (nul != wide.size() - 1) {
    return std::nullopt;
  }
  return wide;
}

}  // namespace keso
