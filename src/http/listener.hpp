#pragma once
// The platform half of accepting: one connection from the listener, as a socket children do not
// inherit, or the error.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace keso::http::detail {

boost::asio::awaitable<boost::system::error_code> accept_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                                     boost::asio::ip::tcp::socket& socket);

}  // namespace keso::http::detail
