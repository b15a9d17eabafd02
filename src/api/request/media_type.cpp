#include "api/request/media_type.hpp"

#include <cstddef>

#include "text/text.hpp"

namespace keso {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Header field values may hold visible ASCII and tabs only; anything else is refused before the
// value is read at all.
bool is_field_value_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}


// Reads the parameters after the subtype's semicolon, starting at `i`. Their values are only
// checked for form.
bool parameters_well_formed(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  while (i < n) {  // a semicolon was just passed; a lone one at the very end is fine
    while (i < n && s[i] == ' ') ++i;
    const std::size_t name_start = i;
    while (i < n && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
    if (i == name_start || i == n || s[i] != '=') return false;
    ++i;
    if (i < n && s[i] == '"') {
      ++i;
      while (i < n && s[i] != '"') {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        ++i;
      }
      if (i == n) return false;  // unterminated
      ++i;
      while (i < n && s[i] == ' ') ++i;
    } else {
      const std::size_t value_start = i;
      while (i < n && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
      if (i == value_start) return false;
    }
    if (i == n) return true;
    if (s[i] != ';') return false;
    ++i;
  }
  return true;
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view s) {
  if (s == "*/*") return MediaType{s.substr(0, 1), s.substr(2, 1), std::nullopt};

  std::size_t i = 0;
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0 || i == s.size() || s[i] != '/') return std::nullopt;
  const std::string_view type = s.substr(0, i);

  const std::size_t sub_start = ++i;
  std::size_t plus = std::string_view::npos;
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) {
    if (s[i] == '+' && i > sub_start) plus = i;
    ++i;
  }
  if (i == sub_start) return std::nullopt;
  const std::size_t sub_end = i;
  if (i < s.size()) {
    if (s[i] != ';' || !parameters_well_formed(s, i + 1)) return std::nullopt;
  }

  MediaType media{type, s.substr(sub_start, sub_end - sub_start), std::nullopt};
  if (plus != std::string_view::npos) {
    media.subtype = s.substr(sub_start, plus - sub_start);
    media.suffix = s.substr(plus + 1, sub_end - plus - 1);
  }
  return media;
}

bool content_type_accepted(std::optional<std::string_view> value) {
  if (!value) return true;
  if (!is_field_value_text(*value)) return false;
  const auto media = parse_media_type(*value);
  return media && equal_ignoring_case(media->type, "application") &&
         equal_ignoring_case(media->subtype, "json");
}

}  // namespace keso
