#pragma once
// The two protocol sessions, entered once the first bytes have chosen the protocol.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

#include "http/server.hpp"
#include "http/transport.hpp"

namespace keso::http::detail {

// HTTP/1.0 and HTTP/1.1; `transport.in` holds the bytes read so far.
boost::asio::awaitable<void> serve_http1(Transport& transport, const Handler& handler);

// HTTP/2 with prior knowledge; `transport.in` starts with the connection preface.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Transport> transport, std::shared_ptr<const Handler> handler);

}  // namespace keso::http::detail
