#pragma once
// Why route alternatives refused a request, and the error answer that results.
#include <cstdint>
#include <memory>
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
// The start body exceeds START_BODY_LIMIT; refused before it is collected.
struct BodyTooLarge {};

using RejectionKind = std::variant<MethodMismatch, UnsupportedContentType, BodyReadFailed, BodyDecodeFailed, BodyTooLarge>;

// NoMatch (the first path segment differs), one kind, or a pair (later, earlier).
class RouteRejection {
 public:
  struct NoMatch {};
  struct Pair;

  RouteRejection() = default;  // NoMatch
  RouteRejection(RejectionKind kind) : value_(std::move(kind)) {}
  static RouteRejection pair(RouteRejection later, RouteRejection earlier);

  bool is_no_match() const { return std::holds_alternative<NoMatch>(value_); }
  const RejectionKind* kind() const { return std::get_if<RejectionKind>(&value_); }
  const Pair* as_pair() const {
    const auto* p = std::get_if<std::unique_ptr<Pair>>(&value_);
    return p ? p->get() : nullptr;
  }

 private:
  std::variant<NoMatch, RejectionKind, std::unique_ptr<Pair>> value_;
};

struct RouteRejection::Pair {
  RouteRejection later;
  RouteRejection earlier;
};

// Folds the rejection of the alternative just tried into those of the alternatives before it.
RouteRejection merge_rejections(RouteRejection later, RouteRejection earlier);

// The kind that decides the answer: 405 loses to any other status, a higher status beats a
// lower one, and of equal statuses the later alternative wins. Not for NoMatch.
const RejectionKind& select_rejection(const RouteRejection& rejection);
std::uint16_t rejection_status(const RouteRejection& rejection);
std::uint16_t rejection_status(const RejectionKind& kind);

http::Response rejection_response(const RouteRejection& rejection);

inline constexpr std::string_view PLAIN_TEXT_UTF8 = "text/plain; charset=utf-8";

}  // namespace keso
