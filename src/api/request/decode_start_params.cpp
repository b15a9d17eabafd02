#include "api/request/decode_start_params.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/request/float_text.hpp"
#include "text/text.hpp"
#include "text/utf.hpp"

namespace keso {
namespace {

constexpr std::string_view RECORD = "struct StartParams";
constexpr std::string_view A_STRING = "a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of the first byte at or after `i` that ends a plain run inside a string: a double
// quote, a backslash or a control byte; `n` when there is none. Eight bytes at a time, since
// a large skipped member is mostly string contents.
std::size_t find_string_stop(const char* data, std::size_t i, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t hits =
        ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
    if (hits & highs) break;
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

enum class Field { Path, Arg, Other };

// The decoder: one forward pass over the body. Every reading step returns false once it has
// recorded the first failure; nothing after that is looked at.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : s_(body) {}

  std::variant<StartParams, JsonDecodeError> run() {
    StartParams params;
    if (decode_top_level(params)) return params;
    return json_decode_error_at(std::move(message_), s_, position_);
  }

 private:
  bool decode_top_level(StartParams& params) {
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a value");
    bool ok;
    switch (peek()) {
      case '{': ok = decode_object(params); break;
      case '[': ok = decode_array(params); break;
      default: return fail_invalid_type(RECORD);
    }
    if (!ok) return false;
    skip_whitespace();
    if (!at_end()) return fail_next("trailing characters");
    return true;
  }

  bool decode_object(StartParams& params) {
    ++i_;  // {
    bool has_path = false, has_arg = false;
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() != '}') {
      for (;;) {
        if (peek() != '"') return fail_next("key must be a string");
        ++i_;
        std::string_view key;
        if (!read_string(scratch_, key)) return false;
        const Field field = key == "path" ? Field::Path : key == "arg" ? Field::Arg : Field::Other;
        if ((field == Field::Path && has_path) || (field == Field::Arg && has_arg)) {
          skip_whitespace();
          return fail_here(field == Field::Path ? "duplicate field `path`" : "duplicate field `arg`");
        }

        skip_whitespace();
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() != ':') return fail_next("expected `:`");
        ++i_;

        if (field == Field::Path) {
          if (!read_string_value(params.path)) return false;
          has_path = true;
        } else if (field == Field::Arg) {
          if (!read_string_value(params.arg)) return false;
          has_arg = true;
        } else if (!skip_value()) {
          return false;
        }

        skip_whitespace();
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() == '}') break;
        if (peek() != ',') return fail_next("expected `,` or `}`");
        ++i_;
        skip_whitespace();
        if (at_end()) return fail_here("EOF while parsing a value");
        if (peek() == '}') return fail_next("trailing comma");
      }
    }
    ++i_;  // }
    if (!has_path) return fail_here("missing field `path`");
    if (!has_arg) return fail_here("missing field `arg`");
    return true;
  }

  bool decode_array(StartParams& params) {
    ++i_;  // [
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return fail_here("invalid length 0, expected struct StartParams with 2 elements");
    }
    if (!read_string_value(params.path)) return false;

    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return fail_here("invalid length 1, expected struct StartParams with 2 elements");
    }
    if (peek() != ',') return fail_next("expected `,` or `]`");
    ++i_;
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() == ']') return fail_next("trailing comma");
    if (!read_string_value(params.arg)) return false;

    // Only the closing bracket may follow the second element.
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    if (peek() == ',') {
      ++i_;
      skip_whitespace();
      if (!at_end() && peek() == ']') return fail_next("trailing comma");
    }
    return fail_next("trailing characters");
  }

  // The value of path or arg, or an element of the array form: it must be a string.
  bool read_string_value(std::string& target) {
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() != '"') return fail_invalid_type(A_STRING);
    ++i_;
    std::string_view text;
    if (!read_string(scratch_, text)) return false;
    target.assign(text);
    return true;
  }

  // Reads the value at i_ only to name it in the invalid-type message (or to fail inside it).
  // Arrays and objects are named without being read.
  bool fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
      case 'n':
        ++i_;
        if (!read_literal("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!read_literal("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!read_literal("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string_view text;
        if (!read_string(scratch_, text)) return false;
        found = "string " + quoted_text(text);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (peek() != '-' && !is_digit(peek())) return fail_next("expected value");
        if (!read_number(found)) return false;
        break;
    }
    return fail_here("invalid type: " + found + ", expected " + std::string(expected));
  }

  bool read_literal(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
  }

  // A number where the record or a string was due, read in full so that the error can name
  // it: "integer `N`" within the 64-bit ranges, "floating point `X`" otherwise.
  bool read_number(std::string& found) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    NumberShape shape;
    if (!scan_number("EOF while parsing a value", shape)) return false;
    const std::size_t integer_end = shape.integer_end;
    const bool integral = shape.integral;

    const char* const begin = s_.data() + start;
    const char* const end = s_.data() + i_;
    if (integral) {
      const char* const digits = begin + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto parsed = std::from_chars(digits, s_.data() + integer_end, magnitude);
      if (parsed.ec == std::errc{}) {
        if (!negative) {
          found = "integer `" + std::to_string(magnitude) + "`";
          return true;
        }
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          found = "integer `-" + std::to_string(magnitude) + "`";
          return true;
        }
      }
    }
    double value = 0;
    const auto parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(start) > 0) return fail_here("number out of range");
      value = negative ? -0.0 : 0.0;  // below the smallest subnormal
    }
    found = "floating point `" + shortest_float_text(value) + "`";
    return true;
  }

  // For a number already checked against the grammar, starting at `start`: the p for which
  // its value lies in [10^(p-1), 10^p). Only its sign is needed, to tell overflow from
  // underflow; the exponent saturates.
  std::int64_t decimal_magnitude(std::size_t start) const {
    std::size_t j = start + (s_[start] == '-' ? 1 : 0);
    std::int64_t p = 0;
    if (s_[j] != '0') {
      while (j < s_.size() && is_digit(s_[j])) ++j, ++p;
    } else {
      ++j;
    }
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (p == 0) {
        while (j < s_.size() && s_[j] == '0') ++j, --p;
      }
      while (j < s_.size() && is_digit(s_[j])) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      const bool minus = s_[j] == '-';
      if (s_[j] == '+' || s_[j] == '-') ++j;
      std::int64_t exponent = 0;
      for (; j < s_.size() && is_digit(s_[j]); ++j) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[j] - '0');
      }
      p += minus ? -exponent : exponent;
    }
    return p;
  }

  // A string whose opening quote has been consumed. `text` is a view of the body when the
  // string holds no escapes, else of `scratch` with the escapes resolved; it must be UTF-8.
  bool read_string(std::string& scratch, std::string_view& text) {
    std::size_t run_start = i_;
    bool escaped = false;
    scratch.clear();
    for (;;) {
      const std::size_t stop = find_string_stop(s_.data(), i_, s_.size());
      if (stop == s_.size()) {
        i_ = stop;
        return fail_here("EOF while parsing a string");
      }
      const char c = s_[stop];
      i_ = stop + 1;
      if (c == '"') {
        if (escaped) {
          scratch.append(s_, run_start, stop - run_start);
          text = scratch;
        } else {
          text = s_.substr(run_start, stop - run_start);
        }
        // Reported at the closing quote: everything else about the string was fine.
        if (!is_valid_utf8(text)) return fail_here("invalid unicode code point");
        return true;
      }
      if (c != '\\') return fail_control_character();
      scratch.append(s_, run_start, stop - run_start);
      escaped = true;
      if (!read_escape(&scratch)) return false;
      run_start = i_;
    }
  }

  // A string inside a skipped member: escapes are checked, UTF-8 is not.
  bool skip_string() {
    for (;;) {
      const std::size_t stop = find_string_stop(s_.data(), i_, s_.size());
      if (stop == s_.size()) {
        i_ = stop;
        return fail_here("EOF while parsing a string");
      }
      const char c = s_[stop];
      i_ = stop + 1;
      if (c == '"') return true;
      if (c != '\\') return fail_control_character();
      if (!read_escape(nullptr)) return false;
    }
  }

  bool fail_control_character() {
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }

  // After a backslash; appends the escaped character to `out` unless it is null.
  bool read_escape(std::string* out) {
    if (at_end()) return fail_here("EOF while parsing a string");
    char decoded;
    switch (s_[i_++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return read_unicode_escape(out);
      default: return fail_here("invalid escape");
    }
    if (out) *out += decoded;
    return true;
  }

  // After backslash-u. A high surrogate must be followed at once by an escaped low one.
  bool read_unicode_escape(std::string* out) {
    char32_t unit;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (at_end()) return fail_here("EOF while parsing a string");
        if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
      }
      char32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, unit);
    return true;
  }

  bool read_hex4(char32_t& unit) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_here("EOF while parsing a string");
    }
    unit = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(static_cast<unsigned char>(s_[i_++]));
      valid = valid && digit >= 0;
      unit = (unit << 4) | static_cast<char32_t>(digit & 0xF);
    }
    return valid || fail_here("invalid escape");
  }

  // The value of a member that is neither path nor arg: checked to be well-formed JSON and
  // otherwise ignored. Open arrays and objects are kept on `open_`, not on the call stack.
  bool skip_value() {
    open_.clear();
    for (;;) {
      // A value is due.
      skip_whitespace();
      if (at_end()) return fail_here("EOF while parsing a value");
      switch (peek()) {
        case '[':
          ++i_;
          skip_whitespace();
          if (at_end()) return fail_here("EOF while parsing a list");
          if (peek() != ']') {
            open_.push_back('[');
            continue;
          }
          ++i_;
          break;
        case '{':
          ++i_;
          skip_whitespace();
          if (at_end()) return fail_here("EOF while parsing an object");
          if (peek() != '}') {
            open_.push_back('{');
            if (!skip_member_name()) return false;
            continue;
          }
          ++i_;
          break;
        case '"':
          ++i_;
          if (!skip_string()) return false;
          break;
        case 'n':
          ++i_;
          if (!read_literal("ull")) return false;
          break;
        case 't':
          ++i_;
          if (!read_literal("rue")) return false;
          break;
        case 'f':
          ++i_;
          if (!read_literal("alse")) return false;
          break;
        default:
          if (peek() != '-' && !is_digit(peek())) return fail_next("expected value");
          if (!skip_number()) return false;
          break;
      }

      // A value has ended: close what it ends, until a comma calls for the next one.
      for (;;) {
        if (open_.empty()) return true;
        skip_whitespace();
        const bool in_list = open_.back() == '[';
        if (at_end()) return fail_here(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
        const char c = peek();
        if (c == (in_list ? ']' : '}')) {
          ++i_;
          open_.pop_back();
          continue;
        }
        if (c != ',') return fail_next(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
        ++i_;
        if (!in_list) {
          skip_whitespace();
          if (at_end()) return fail_here("EOF while parsing an object");
          if (!skip_member_name()) return false;
        }
        break;
      }
    }
  }

  // Inside a skipped object, at the first non-whitespace byte where a member name is due;
  // reads the name and its colon.
  bool skip_member_name() {
    if (peek() != '"') return fail_next("key must be a string");
    ++i_;
    if (!skip_string()) return false;
    skip_whitespace();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() != ':') return fail_next("expected `:`");
    ++i_;
    return true;
  }

  // A number inside a skipped member: grammar only, any length.
  bool skip_number() {
    NumberShape shape;
    return scan_number("invalid number", shape);
  }

  struct NumberShape {
    std::size_t integer_end = 0;  // just past the integer part
    bool integral = true;         // neither a fraction nor an exponent
  };

  // JSON's number grammar from i_, which is at '-' or a digit. The body ending inside the
  // number fails with `at_end`: a typed value and a skipped one name that differently.
  bool scan_number(const char* at_end_message, NumberShape& shape) {
    if (peek() == '-') ++i_;
    if (at_end()) return fail_here(at_end_message);
    const auto first = static_cast<unsigned char>(s_[i_++]);
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return fail_next("invalid number");
    } else if (is_digit(first)) {
      skip_digits();
    } else {
      return fail_here("invalid number");
    }
    shape.integer_end = i_;
    if (!at_end() && peek() == '.') {
      ++i_;
      if (at_end()) return fail_here(at_end_message);
      if (!is_digit(peek())) return fail_next("invalid number");
      skip_digits();
      shape.integral = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_here(at_end_message);
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return fail_here("invalid number");
      skip_digits();
      shape.integral = false;
    }
    return true;
  }

  void skip_digits() {
    while (!at_end() && is_digit(peek())) ++i_;
  }

  void skip_whitespace() {
    while (!at_end() && is_whitespace(peek())) ++i_;
  }

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  // Fails just past the bytes consumed so far.
  bool fail_here(std::string message) {
    message_ = std::move(message);
    position_ = i_;
    return false;
  }

  // Fails on the byte at i_, which is refused without being consumed; at the end of the body
  // the position is the end.
  bool fail_next(std::string message) {
    message_ = std::move(message);
    position_ = at_end() ? s_.size() : i_ + 1;
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string message_;
  std::size_t position_ = 0;
  std::string scratch_;     // member names and values with escapes
  std::vector<char> open_;  // '[' or '{' for each array or object open inside a skipped member
};

}  // namespace

std::variant<StartParams, JsonDecodeError> decode_start_params(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace keso
