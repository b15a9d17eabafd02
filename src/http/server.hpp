#pragma once
// The HTTP server facility: a loopback listener serving HTTP/1.0, HTTP/1.1 and HTTP/2 (prior
// knowledge) and handing each well-formed request to one handler.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <system_error>

#include "http/message.hpp"

namespace keso::http {

// Called once per request, from any worker thread. Every request gets the response it returns.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct ListenFailure {
  std::uint32_t os_code = 0;  // errno, or the Windows Sockets error code
};

// Opens the listener on 127.0.0.1:port (0: any free port): a socket children cannot inherit,
// backlog 128, non-blocking. On failure returns false and fills `failure`.
bool open_listener(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port, ListenFailure& failure);

// Accepts connections forever, one task per connection on `pool` (the executor of a
// multi-threaded io_context, which may be another than the acceptor's); never ends on an accept
// error.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler,
                                   boost::asio::any_io_executor pool);
// The same with the connections on the acceptor's own executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler);

}  // namespace keso::http
