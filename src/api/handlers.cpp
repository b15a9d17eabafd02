#include "api/handlers.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "api/rejection.hpp"

namespace keso {
namespace {

http::Response plain_text(http::Body body) { return {200, PLAIN_TEXT_UTF8, std::move(body)}; }

}  // namespace

http::Response handle_ping() { return plain_text(http::Body::constant(PING_REPLY)); }

boost::asio::awaitable<http::Response> handle_start(Hub& hub, StartParams params) {
  co_return plain_text(co_await hub.async_start_child(std::move(params), boost::asio::use_awaitable));
}

boost::asio::awaitable<http::Response> handle_stop(Hub& hub) {
  co_return plain_text(co_await hub.async_stop_child(boost::asio::use_awaitable));
}

http::Response handle_logs(const Hub& hub) {
  http::Response response = plain_text(hub.collect_logs());
  response.content_type = "text/plain";
  return response;
}

}  // namespace keso
