/*
 * Checks a Host value and classifies a Transfer-Encoding value by scanning characters with small
 * predicates. is_valid_host reads a bracketed literal or a name with percent escapes, then an
 * optional port. transfer_coding_of splits a comma list and keeps only each coding's token name.
 * Neither function allocates or keeps state.
 */
#include "http/field_syntax.hpp"

#include "text/text.hpp"

namespace keso::http::detail {

namespace {

bool is_alpha_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// RFC 9110 5.6.2: tchar.
bool is_token_char(char c) { return is_alpha_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

// No digits at all also pass, so "example:" is a valid host with an empty port.
bool is_port(std::string_view digits) {
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_valid_host(std::string_view value) {
  std::size_t at = 0;
  if (!value.empty() && value.front() == '[') {
    // IPv6address or IPvFuture: what may stand inside the brackets, without judging its form.
    const std::size_t close = value.find(']');
    // A missing ']' or empty brackets "[]" are refused; the content's form is not checked further.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1))
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    // After ']' only the end or ':' may follow: "[::1]x" fails at the final check.
    at = close + 1;
  } else {
    while (at < value.size() && value[at] != ':') {
      const char c = value[at];
      if (c == '%') {
        // A truncated escape is refused: for "a%4" (size 3), at is 1 and at + 2 equals the size.
        if (at + 2 >= value.size() || !is_hex(value[at + 1]) || !is_hex(value[at + 2])) return false;
        at += 3;
        continue;
      }
      if (!is_unreserved(c) && !is_sub_delim(c)) return false;
      ++at;
    }
  }
  // Also true for the empty value, where at stays 0.
  if (at == value.size()) return true;
  return value[at] == ':' && is_port(value.substr(at + 1));
}

TransferCoding transfer_coding_of(std::string_view value) {
  // #transfer-coding: elements separated by commas and optional whitespace; empty elements are
  // allowed and ignored (RFC 9110 5.6.1).
  std::size_t codings = 0;
  bool only_chunked = true;
  std::size_t at = 0;
  // Running to at == size lets a trailing comma yield a final empty element, which is skipped; the
  // loop ends once at passes the size.
  while (at <= value.size()) {
    std::size_t end = value.find(',', at);
    if (end == std::string_view::npos) end = value.size();
    std::string_view element = value.substr(at, end - at);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) {
      // A coding is a token, possibly with parameters; only its name matters here.
      std::size_t name_end = 0;
      while (name_end < element.size() && is_token_char(element[name_end])) ++name_end;
      if (name_end == 0) return TransferCoding::malformed;
      const std::string_view rest = element.substr(name_end);
      // A name must end at the element's end, at ';', or at whitespace: "chunked/x" is malformed,
      // while "chunked;x=1" counts as other because it has parameters.
      if (!rest.empty() && rest.front() != ';' && rest.front() != ' ' && rest.front() != '\t')
        return TransferCoding::malformed;
      ++codings;
      if (!equal_ignoring_case(element.substr(0, name_end), "chunked") || !rest.empty()) only_chunked = false;
    }
    at = end + 1;
  }
  // Values such as "" or ", ," name no coding.
  if (codings == 0) return TransferCoding::malformed;
  // "chunked, chunked" has two codings and so is other.
  return codings == 1 && only_chunked ? TransferCoding::chunked : TransferCoding::other;
}

}  // namespace keso::http::detail
