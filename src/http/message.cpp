/*
 * Looks up request fields by name, builds body-read error text and makes the 500 reply that closes
 * the connection.
 */
#include "http/message.hpp"

#include "text/text.hpp"

namespace keso::http {

std::optional<std::string_view> Request::field(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (equal_ignoring_case(f.name, name)) return f.value;
  }
  return std::nullopt;
}

BodyError body_error(std::string_view cause) {
  std::string text = "error reading a body from connection";
  // An empty cause leaves the bare message with no ": " suffix.
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return BodyError{std::move(text)};
}

Response internal_error() {
  Response response;
  response.status = 500;
  response.close_connection = true;
  return response;
}

}  // namespace keso::http
