#pragma once
// The four route handlers: each answers 200 with a plain-text body; start and stop await the hub.
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "hub/hub.hpp"
#include "hub/start_params.hpp"

namespace keso {

inline constexpr std::string_view PING_REPLY = "2024125";

http::Response handle_ping();
boost::asio::awaitable<http::Response> handle_start(Hub& hub, StartParams params);
boost::asio::awaitable<http::Response> handle_stop(Hub& hub);
http::Response handle_logs(const Hub& hub);

}  // namespace keso
