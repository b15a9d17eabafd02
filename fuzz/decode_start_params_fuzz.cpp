// Properties of the start-body decoder on arbitrary bytes:
// - it ends in a record or in an error placed on a real line, at most at that line's end;
// - a record's two texts are UTF-8 and survive being written back as JSON and decoded again.
// The first bytes also go through the content-type test, which must simply not fail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "text/utf.hpp"
#include "api/request/decode_start_params.hpp"
#include "api/request/media_type.hpp"

namespace {

[[noreturn]] void violated(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s: %.*s\n", property, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Length in bytes of line `line` (from 1) of `text`, or -1 when the text has fewer lines.
long line_length(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return -1;
    start = lf + 1;
  }
  const std::size_t end = text.find('\n', start);
  return static_cast<long>((end == std::string_view::npos ? text.size() : end) - start);
}

// The JSON string for `text`, escaped independently of the decoder's own tables.
std::string json_string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  (void)keso::content_type_accepted(body.substr(0, 96));

  const auto result = keso::decode_start_params(body);
  if (const auto* error = std::get_if<keso::JsonDecodeError>(&result)) {
    if (error->message.empty()) violated("error has a message", error->display());
    if (error->line < 1) violated("error line >= 1", error->display());
    const long length = line_length(body, error->line);
    if (length < 0) violated("error line exists", error->display());
    if (error->column > static_cast<std::size_t>(length)) violated("error column within its line", error->display());
    return 0;
  }

  const auto& params = std::get<keso::StartParams>(result);
  if (!keso::is_valid_utf8(params.path) || !keso::is_valid_utf8(params.arg)) {
    violated("decoded texts are UTF-8", body);
  }
  const std::string again = "{\"path\":" + json_string(params.path) + ",\"arg\":" + json_string(params.arg) + "}";
  const auto round_trip = keso::decode_start_params(again);
  const auto* decoded = std::get_if<keso::StartParams>(&round_trip);
  if (!decoded) violated("re-encoded record decodes", std::get<keso::JsonDecodeError>(round_trip).display());
  if (decoded->path != params.path || decoded->arg != params.arg) violated("re-encoded record keeps its texts", again);
  return 0;
}
