#pragma once
// The start route's content-type test, with the small media-type reader it needs.
#include <optional>
#include <string_view>

namespace keso {

// A parsed media type; the views point into the parsed text. Parameters are checked for form
// but not kept: nothing here depends on them.
struct MediaType {
  std::string_view type;
  std::string_view subtype;  // the part before the suffix
  std::optional<std::string_view> suffix;  // after the last plus sign that does not start the subtype
};

// Reads `type "/" subtype [";" parameters]` (token characters, quoted parameter values, an
// optional lone trailing semicolon), or the exact text "*/*". Empty when the text has any other
// shape.
std::optional<MediaType> parse_media_type(std::string_view text);

// The first Content-Type value of a request, or none. True when the body is to be read as JSON:
// no value at all, or application/json (any case, any suffix, any parameters).
bool content_type_accepted(std::optional<std::string_view> value);

}  // namespace keso
