#pragma once
// The plain request and response values that the HTTP layer exchanges with the application.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keso::http {

enum class Version { http10, http11, http2 };

struct HeaderField {
  std::string_view name;  // as received (HTTP/2: lower case)
  std::string_view value;
};

// The outcome of collecting a request body.
struct BodyTooLarge {};
struct BodyError {
  std::string text;  // "error reading a body from connection" and, with a cause, ": " and its text
};
using BodyResult = std::variant<std::string, BodyTooLarge, BodyError>;

// Reads the body of the request it belongs to, at most once. A request whose body is never read
// has it discarded by the layer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Collects the whole body (transfer coding removed). More than `limit` bytes: BodyTooLarge,
  // after which the layer closes the connection (or resets the stream) once the reply is out.
  virtual boost::asio::awaitable<BodyResult> read_all(std::size_t limit) = 0;
};

// The error for a body that could not be read, with its cause when there is one.
BodyError body_error(std::string_view cause);

struct Request {
  Version version = Version::http11;
  std::string_view method;
  std::string_view target;     // request target as sent; HTTP/2: :path
  std::optional<std::string_view> authority;  // HTTP/1: first Host field; HTTP/2: :authority, else host
  std::span<const HeaderField> fields;        // regular fields, in order received
  BodySource* body = nullptr;

  // The first field with this name (compared without regard to ASCII case).
  std::optional<std::string_view> field(std::string_view name) const;
};

// A response body: a text of its own, a text that lives as long as the program (a constant), or an
// immutable text shared with other responses (the logs), which every response sends from the one
// copy.
class Body {
 public:
  Body() = default;
  Body(std::string text) : owned_(std::move(text)) {}
  Body(const char* text) : owned_(text) {}
  Body(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}
  // `text` must outlive every response that carries it.
  static Body constant(std::string_view text) {
    Body body;
    body.constant_ = text;
    return body;
  }

  std::string_view view() const {
    if (shared_) return *shared_;
    if (constant_.data()) return constant_;
    return owned_;
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  // The shared text, if it is one; the size of its own text otherwise (a constant has none).
  const std::shared_ptr<const std::string>& shared_text() const { return shared_; }
  std::size_t owned_size() const { return owned_.size(); }

  // Whether view() stays valid, and unchanged, while the Body is moved.
  bool is_stable() const { return shared_ || constant_.data(); }
  // A share of the text, so that its bytes can be sent after the Body is gone: its own text is
  // moved into a shared one first. Empty for a constant, which needs none.
  std::shared_ptr<const std::string> share() {
    if (!shared_ && !constant_.data()) shared_ = std::make_shared<const std::string>(std::move(owned_));
    return shared_;
  }

 private:
  std::string owned_;
  std::string_view constant_;
  std::shared_ptr<const std::string> shared_;
};

// A field of the handler's own in a response.
struct ResponseField {
  std::string_view name;  // a static text, in lower case
  std::string value;      // visible ASCII and spaces only
};

// The most fields of its own a response carries; any beyond them are not sent.
inline constexpr std::size_t max_response_fields = 6;

struct Response {
  unsigned status = 200;
  std::string_view content_type;  // a static text; empty: no content-type field
  Body body;
  bool close_connection = false;  // end the connection gracefully after this reply
  std::vector<ResponseField> fields{};
};

// The answer for a request whose handler failed; the connection ends after it.
Response internal_error();

}  // namespace keso::http
