#include "api/control_api.hpp"

#include <array>

#include "os/system_error.hpp"
#include "text/text.hpp"
#include "api/handlers.hpp"
#include "api/request/decode_start_params.hpp"
#include "api/request/media_type.hpp"

namespace keso {
namespace {

enum class Route { ping, start, stop, logs };

struct RouteEntry {
  std::string_view segment;
  std::string_view method;
  Route route;
};

constexpr std::array<RouteEntry, 4> ROUTE_TABLE{{
    {"ping", "GET", Route::ping},
    {"start", "POST", Route::start},
    {"stop", "POST", Route::stop},
    {"logs", "GET", Route::logs},
}};

constexpr std::string_view FORBIDDEN_TEXT = "Forbidden: requests from web pages are not accepted";

bool is_port(std::string_view digits) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host[:port]" (host possibly a bracketed IPv6 literal); nullopt when malformed.
std::optional<std::string_view> host_of(std::string_view authority) {
  std::size_t host_end;
  if (!authority.empty() && authority.front() == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  const std::string_view rest = authority.substr(host_end);
  if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
  return authority.substr(0, host_end);
}

bool is_local_host_field(std::string_view value) {
  if (value.empty()) return true;  // names no host at all
  const auto host = host_of(value);
  return host && (equal_ignoring_case(*host, "127.0.0.1") || equal_ignoring_case(*host, "localhost"));
}

bool is_local_origin(std::string_view origin) {
  const auto colon = origin.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, colon);
  // Schemes of desktop applications' own pages, which a remote site cannot use.
  for (std::string_view app : {"app", "file", "tauri", "vscode-webview"})
    if (equal_ignoring_case(scheme, app)) return true;
  if (!equal_ignoring_case(scheme, "http") && !equal_ignoring_case(scheme, "https")) return false;
  std::string_view rest = origin.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto host = host_of(rest);
  return host && (equal_ignoring_case(*host, "localhost") || equal_ignoring_case(*host, "127.0.0.1") || equal_ignoring_case(*host, "[::1]"));
}

// For an absolute-form target (RFC 9112 3.2.2: one that begins with "http://" or "https://",
// in any case), what follows the "//"; anything else is no absolute-form.
std::optional<std::string_view> after_http_scheme(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"})
    if (target.size() >= scheme.size() && equal_ignoring_case(target.substr(0, scheme.size()), scheme))
      return target.substr(scheme.size());
  return std::nullopt;
}

// The path component of the target, without the query; "" is taken as "/".
std::string_view request_path(std::string_view target) {
  if (const auto rest = after_http_scheme(target)) {
    const auto slash = rest->find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : rest->substr(slash);
  }
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

// An absolute-form target's authority is the request's, and Host is then ignored.
std::optional<std::string_view> request_authority(const http::Request& request) {
  if (const auto rest = after_http_scheme(request.target)) return rest->substr(0, rest->find_first_of("/?"));
  return request.authority;
}

http::Response forbidden() { return {403, PLAIN_TEXT_UTF8, std::string(FORBIDDEN_TEXT)}; }

}  // namespace

bool is_local_request(const http::Request& request) {
  if (const auto authority = request_authority(request); authority && !is_local_host_field(*authority)) return false;
  if (const auto origin = request.field("origin"); origin && !is_local_origin(*origin)) return false;
  return true;
}

boost::asio::awaitable<std::variant<StartParams, RejectionKind>> read_start_params(http::Request& request) {
  if (!content_type_accepted(request.field("content-type"))) co_return UnsupportedContentType{};
  http::BodyResult body = co_await request.body->read_all(START_BODY_LIMIT);
  if (std::holds_alternative<http::BodyTooLarge>(body)) co_return http::BodyTooLarge{};
  if (auto* error = std::get_if<http::BodyError>(&body)) co_return BodyReadFailed{std::move(error->text)};
  auto decoded = decode_start_params(std::get<std::string>(body));
  if (auto* error = std::get_if<JsonDecodeError>(&decoded)) co_return BodyDecodeFailed{std::move(*error)};
  co_return std::get<StartParams>(std::move(decoded));
}

namespace {

// The start route once its method and segment have matched: the body decides. The routes after
// it can refuse the request by its method only (no two routes share a segment), and a 405 never
// outweighs a refusal of the body, so they need not be tried.
boost::asio::awaitable<http::Response> start_route(Hub& hub, http::Request& request, RouteRejection rejection) {
  auto params = co_await read_start_params(request);
  if (auto* decoded = std::get_if<StartParams>(&params)) co_return co_await handle_start(hub, std::move(*decoded));
  co_return rejection_response(merge_rejections(std::get<RejectionKind>(std::move(params)), std::move(rejection)));
}

}  // namespace

http::Answer dispatch_request(Hub& hub, http::Request& request, std::chrono::milliseconds longest_logs_wait) {
  if (!is_local_request(request)) return forbidden();
  const std::string_view path = request_path(request.target);
  const std::string_view rest = path.substr(path.front() == '/' ? 1 : 0);
  const std::string_view segment = rest.substr(0, rest.find('/'));
  RouteRejection rejection;
  for (const RouteEntry& entry : ROUTE_TABLE) {
    RouteRejection outcome;
    if (request.method != entry.method) {
      outcome = MethodMismatch{};
    } else if (segment == entry.segment) {
      switch (entry.route) {
        case Route::ping: return handle_ping();
        case Route::stop: return handle_stop(hub);
        case Route::logs: return handle_logs(hub, request, longest_logs_wait);
        case Route::start: return start_route(hub, request, std::move(rejection));
      }
    }
    rejection = merge_rejections(std::move(outcome), std::move(rejection));
  }
  return rejection_response(rejection);
}

std::string bind_error_text(const http::ListenFailure& failure) {
  return "error binding to 127.0.0.1:" + std::to_string(CONTROL_PORT) +
         ": error creating server listener: " + os::os_error_text(failure.os_code);
}

bool open_control_listener(boost::asio::ip::tcp::acceptor& listener, http::ListenFailure& failure) {
  return http::open_listener(listener, CONTROL_PORT, failure);
}

boost::asio::awaitable<void> serve_control_api(boost::asio::ip::tcp::acceptor& listener, Hub& hub,
                                               boost::asio::any_io_executor pool, http::Limits limits) {
  co_await http::serve(
      listener, [&hub](http::Request& request) { return dispatch_request(hub, request); }, std::move(pool), limits);
}

boost::asio::awaitable<void> serve_control_api(boost::asio::ip::tcp::acceptor& listener, Hub& hub) {
  co_await serve_control_api(listener, hub, listener.get_executor());
}

}  // namespace keso
