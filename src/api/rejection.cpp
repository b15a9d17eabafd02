#include "api/rejection.hpp"

namespace keso {

RouteRejection merge_rejections(RouteRejection later, RouteRejection earlier) {
  if (!later) return earlier;
  if (!earlier) return later;
  const auto l = rejection_status(*later), e = rejection_status(*earlier);
  if (e == 405) return later;
  if (l == 405) return earlier;
  return l < e ? earlier : later;
}

std::uint16_t rejection_status(const RejectionKind& kind) {
  struct Status {
    std::uint16_t operator()(const MethodMismatch&) const { return 405; }
    std::uint16_t operator()(const UnsupportedContentType&) const { return 415; }
    std::uint16_t operator()(const BodyReadFailed&) const { return 400; }
    std::uint16_t operator()(const BodyDecodeFailed&) const { return 400; }
    std::uint16_t operator()(const http::BodyTooLarge&) const { return 413; }
  };
  return std::visit(Status{}, kind);
}

http::Response rejection_response(const RouteRejection& rejection) {
  if (!rejection) return {404, {}, {}};
  struct Body {
    std::string operator()(const MethodMismatch&) const { return "HTTP method not allowed"; }
    std::string operator()(const UnsupportedContentType&) const { return "The request's content-type is not supported"; }
    std::string operator()(const BodyReadFailed& r) const { return "Request body read error: " + r.error; }
    std::string operator()(const BodyDecodeFailed& r) const {
      return "Request body deserialize error: " + r.error.display();
    }
    std::string operator()(const http::BodyTooLarge&) const { return "Request body too large"; }
  };
  http::Response response{rejection_status(*rejection), PLAIN_TEXT_UTF8, std::visit(Body{}, *rejection)};
  // The rest of an oversized upload is not read, so the connection cannot carry another request.
  response.close_connection = std::holds_alternative<http::BodyTooLarge>(*rejection);
  return response;
}

}  // namespace keso
