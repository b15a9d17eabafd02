#pragma once
// Small text helpers for every layer: ASCII case, and texts escaped for a one-line message.
#include <string>
#include <string_view>

namespace keso {

template <typename Char>
constexpr Char ascii_lower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + (Char('a') - Char('A'))) : c;
}

namespace detail {
template <typename Char>
bool equal_ignoring_case(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
}  // namespace detail

// Equal but for the case of ASCII letters (what HTTP and Windows file names ignore).
inline bool equal_ignoring_case(std::string_view a, std::string_view b) { return detail::equal_ignoring_case(a, b); }
inline bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
  return detail::equal_ignoring_case(a, b);
}

// Appends `text` (valid UTF-8) with quotes and backslashes escaped, \n \r \t \0 for those
// controls and \u{hex} for the other characters that do not print.
void append_escaped(std::string& out, std::string_view text);
// The same between double quotes.
std::string quoted_text(std::string_view text);

}  // namespace keso
