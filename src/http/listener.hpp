#pragma once
// The platform half of accepting: one connection from the listener, as a socket children do not
// inherit, or the error.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace keso::http::detail {

// How many connections may be open at once before one must make room: the descriptor limit less
// a reserve for everything else the process opens (POSIX); no bound on Windows.
std::size_t connection_budget();

// Whether accepting failed for want of descriptors (or, on Windows, socket buffers).
bool out_of_descriptors(const boost::system::error_code& ec);

// With `wait_first` (the accept before succeeded), waits for the listener to be ready before
// accepting: a try that is bound to fail costs a call. POSIX gives the accepted socket as
// `descriptor` (non-blocking, close-on-exec) and leaves `socket` unopened, for the connection to
// hand to the runtime only once it has to wait; Windows opens `socket`, non-blocking, and sets
// `descriptor` to -1.
boost::asio::awaitable<boost::system::error_code> accept_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                                     boost::asio::ip::tcp::socket& socket,
                                                                     int& descriptor, bool wait_first);
// Closes what accept_connection gave when it cannot be served.
void discard_accepted(int descriptor);

}  // namespace keso::http::detail
