#pragma once
// What a connection grows while it serves: the receive buffer, and an HTTP/1 session's request
// head and answer buffers. The server takes them back when a connection ends and gives them to
// the next one, so that a connection allocates next to nothing once the server has warmed up.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/request_head.hpp"

namespace keso::http::detail {

// Largest request head (request line and fields), on both protocol versions.
inline constexpr std::size_t head_limit = 16 * 1024;
// Receive buffer: small while idle; never beyond what the largest head needs.
inline constexpr std::size_t initial_receive_capacity = 1024;
inline constexpr std::size_t receive_limit = head_limit + 4096;

struct ConnectionBuffers {
  // One answer gathered for the next write: its head in `heads`, its body (if any) in `bodies`.
  struct Gathered {
    std::size_t head_begin;
    std::size_t head_end;
    std::size_t body;  // index into bodies, or npos
  };

  ConnectionBuffers() { in.reserve(initial_receive_capacity); }

  // Empties everything for the next connection, and gives back what an unusual one grew.
  void reset();
  // Between requests: give back what a large head (receive buffer, while it is empty) or a large
  // batch of answers (heads) grew.
  void trim_receive_buffer();
  void trim_heads();

  boost::beast::flat_buffer in{receive_limit};
  RequestHead head;
  std::string heads;
  std::vector<Body> bodies;
  std::vector<Gathered> gathered;
  std::vector<boost::asio::const_buffer> buffers;
};

}  // namespace keso::http::detail
