#include "api/request/conditions.hpp"

#include <limits>

#include "text/text.hpp"

namespace keso {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

void skip_spaces(std::string_view& text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A quoted string, with its quotes; empty when `text` does not begin with a whole one.
std::string_view take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      const std::string_view quoted = text.substr(0, i + 1);
      text.remove_prefix(i + 1);
      return quoted;
    }
  }
  return {};
}

bool is_named(const http::HeaderField& field, std::string_view name) {
  return equal_ignoring_case(field.name, name);
}

// RFC 9110 8.8.3: entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; only the opaque tag is compared.
std::optional<std::string_view> take_entity_tag(std::string_view& text) {
  if (text.substr(0, 2) == "W/") text.remove_prefix(2);
  if (text.empty() || text.front() != '"') return std::nullopt;
  const std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = text.substr(0, close + 1);
  for (char c : tag.substr(1, tag.size() - 2))
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  text.remove_prefix(close + 1);
  return tag;
}

}  // namespace

namespace {

// Whether one If-None-Match field line is "*" or a list of entity tags, and whether it names
// `etag`.
struct NoneMatchLine {
  bool valid = false;
  bool names = false;
};

NoneMatchLine read_none_match(std::string_view rest, std::string_view etag) {
  NoneMatchLine line;
  skip_spaces(rest);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest == "*") return {true, true};
  // #entity-tag: empty elements are allowed and ignored.
  while (!rest.empty()) {
    if (rest.front() == ',' || is_space(rest.front())) {
      rest.remove_prefix(1);
      continue;
    }
    const auto tag = take_entity_tag(rest);
    skip_spaces(rest);
    if (!tag || (!rest.empty() && rest.front() != ',')) return {};
    if (*tag == etag) line.names = true;
  }
  line.valid = true;
  return line;
}

// RFC 9110 5.3: the field lines are one list, so one invalid line makes the whole list one that
// cannot be read, and the condition is ignored (5.5), never read in part.
NoneMatchLine read_none_match(std::span<const http::HeaderField> fields, std::string_view etag) {
  if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
  NoneMatchLine all;
  for (const auto& field : fields) {
    if (!is_named(field, "if-none-match")) continue;
    const NoneMatchLine line = read_none_match(field.value, etag);
    if (!line.valid) return {};
    all.valid = true;
    all.names = all.names || line.names;
  }
  return all;
}

}  // namespace

bool has_none_match(std::span<const http::HeaderField> fields) { return read_none_match(fields, {}).valid; }

bool none_match_names(std::span<const http::HeaderField> fields, std::string_view etag) {
  const NoneMatchLine read = read_none_match(fields, etag);
  return read.valid && read.names;
}

std::optional<std::chrono::seconds> preferred_wait(std::span<const http::HeaderField> fields) {
  for (const auto& field : fields) {
    if (!is_named(field, "prefer")) continue;
    std::string_view rest = field.value;
    // preference *( OWS ";" [ OWS parameter ] ), separated by commas.
    while (!rest.empty()) {
      if (rest.front() == ',' || is_space(rest.front())) {
        rest.remove_prefix(1);
        continue;
      }
      const std::string_view name = take_token(rest);
      if (name.empty()) break;
      skip_spaces(rest);
      std::string_view value;
      if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        skip_spaces(rest);
        value = !rest.empty() && rest.front() == '"' ? take_quoted(rest) : take_token(rest);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      }
      // A value that is not a whole word ("wait=1é") makes the preference one that cannot be
      // read: it is not applied.
      skip_spaces(rest);
      const bool whole = rest.empty() || rest.front() == ',' || rest.front() == ';';
      if (whole && equal_ignoring_case(name, "wait") && !value.empty()) {
        // delta-seconds; a value too large for it means "as long as allowed".
        std::uint64_t seconds = 0;
        bool digits = true;
        for (char c : value) {
          if (c < '0' || c > '9') {
            digits = false;
            break;
          }
          seconds = std::min<std::uint64_t>(seconds * 10 + static_cast<unsigned>(c - '0'), 1u << 30);
        }
        if (digits) return std::chrono::seconds(static_cast<std::int64_t>(seconds));
      }
      // Its parameters, up to the next preference.
      while (!rest.empty() && rest.front() != ',') {
        if (rest.front() == '"') {
          if (take_quoted(rest).empty()) return std::nullopt;
        } else {
          rest.remove_prefix(1);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace keso
