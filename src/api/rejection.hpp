#pragma once
// Why route alternatives refused a request, and the error answer that results.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "http/message.hpp"
#include "api/request/json_decode_error.hpp"

namespace keso {

struct MethodMismatch {};
struct UnsupportedContentType {};
struct BodyReadFailed {
  std::string error;  // the HTTP layer's display text
};
struct BodyDecodeFailed {
  JsonDecodeError error;
};

// A start body over START_BODY_LIMIT is the HTTP layer's BodyTooLarge, refused before it is
// collected.
using RejectionKind =
    std::variant<MethodMismatch, UnsupportedContentType, BodyReadFailed, BodyDecodeFailed, http::BodyTooLarge>;

// What the routes tried so far refused the request for: nothing while none has matched its path
// segment and method, or the one refusal that decides the answer.
using RouteRejection = std::optional<RejectionKind>;

// Folds the refusal of the route just tried into that of the routes before it: 405 loses to any
// other status, a higher status beats a lower one, and of equal statuses the later route wins.
RouteRejection merge_rejections(RouteRejection later, RouteRejection earlier);

std::uint16_t rejection_status(const RejectionKind& kind);

// The answer to a refusal; 404 when no route refused (none had the segment).
http::Response rejection_response(const RouteRejection& rejection);

inline constexpr std::string_view PLAIN_TEXT_UTF8 = "text/plain; charset=utf-8";

}  // namespace keso
