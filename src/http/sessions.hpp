#pragma once
// The two protocol sessions, entered once the first bytes have chosen the protocol. Each ends
// with nothing of its own still referring to the connection.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/connection.hpp"
#include "http/server.hpp"

namespace keso::http::detail {

// HTTP/1.0 and HTTP/1.1; `connection.in()` has the bytes read so far, and the first head's time
// counts from `head_began` (max: from when its bytes are first seen).
boost::asio::awaitable<void> serve_http1(Connection& connection, const Handler& handler, Clock::time_point head_began);

// HTTP/2 with prior knowledge; `connection.in()` starts with the connection preface.
boost::asio::awaitable<void> serve_http2(Connection& connection, std::shared_ptr<const Handler> handler);

}  // namespace keso::http::detail
