// A connection's socket on Windows: the runtime has it from the accept on (its completion port
// needs it), and what is done without waiting is the socket's own non-blocking calls.
#include "http/connection.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void Connection::join_reactor() {}

std::size_t Connection::send_now(const std::vector<asio::const_buffer>& buffers, error_code& ec) {
  return socket_.write_some(buffers, ec);
}

std::size_t Connection::receive_now(asio::mutable_buffer buffer, error_code& ec) {
  return socket_.read_some(buffer, ec);
}

void Connection::shutdown_send(error_code& ec) { socket_.shutdown(tcp::socket::shutdown_send, ec); }

void Connection::close() {
  // An answer still waiting on the client is given up: reset rather than closed, or the system
  // would keep what the client never took for as long as the client keeps its end open.
  error_code ignored;
  if (!holdings_.empty() && socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace keso::http::detail
