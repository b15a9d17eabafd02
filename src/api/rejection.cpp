#include "api/rejection.hpp"

namespace keso {

RouteRejection RouteRejection::pair(RouteRejection later, RouteRejection earlier) {
  RouteRejection result;
  result.value_ = std::make_unique<Pair>(Pair{std::move(later), std::move(earlier)});
  return result;
}

RouteRejection merge_rejections(RouteRejection later, RouteRejection earlier) {
  if (later.is_no_match()) return earlier;
  if (earlier.is_no_match()) return later;
  return RouteRejection::pair(std::move(later), std::move(earlier));
}

std::uint16_t rejection_status(const RejectionKind& kind) {
  struct Status {
    std::uint16_t operator()(const MethodMismatch&) const { return 405; }
    std::uint16_t operator()(const UnsupportedContentType&) const { return 415; }
    std::uint16_t operator()(const BodyReadFailed&) const { return 400; }
    std::uint16_t operator()(const BodyDecodeFailed&) const { return 400; }
    std::uint16_t operator()(const BodyTooLarge&) const { return 413; }
  };
  return std::visit(Status{}, kind);
}

const RejectionKind& select_rejection(const RouteRejection& rejection) {
  if (const auto* kind = rejection.kind()) return *kind;
  const auto* pair = rejection.as_pair();
  const RejectionKind& later = select_rejection(pair->later);
  const RejectionKind& earlier = select_rejection(pair->earlier);
  const auto l = rejection_status(later), e = rejection_status(earlier);
  if (e == 405) return later;
  if (l == 405) return earlier;
  return l < e ? earlier : later;
}

std::uint16_t rejection_status(const RouteRejection& rejection) {
  return rejection_status(select_rejection(rejection));
}

http::Response rejection_response(const RouteRejection& rejection) {
  if (rejection.is_no_match()) return {404, {}, {}};
  struct Body {
    std::string operator()(const MethodMismatch&) const { return "HTTP method not allowed"; }
    std::string operator()(const UnsupportedContentType&) const { return "The request's content-type is not supported"; }
    std::string operator()(const BodyReadFailed& r) const { return "Request body read error: " + r.error; }
    std::string operator()(const BodyDecodeFailed& r) const {
      return "Request body deserialize error: " + r.error.display();
    }
    std::string operator()(const BodyTooLarge&) const { return "Request body too large"; }
  };
  const RejectionKind& kind = select_rejection(rejection);
  http::Response response{rejection_status(kind), PLAIN_TEXT_UTF8, std::visit(Body{}, kind)};
  // The rest of an oversized upload is not read, so the connection cannot carry another request.
  response.close_connection = std::holds_alternative<BodyTooLarge>(kind);
  return response;
}

}  // namespace keso
