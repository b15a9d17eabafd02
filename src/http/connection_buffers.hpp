#pragma once
// What a connection grows while it serves: the receive buffer, an HTTP/1 session's request
// head, and the output's buffers. The server takes them back when a connection ends and gives
// them to the next one, so that a connection allocates next to nothing once it has warmed up.
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

#include "http/output.hpp"
#include "http/request_head.hpp"

namespace keso::http::detail {

// Largest request head (request line and fields), on both protocol versions.
inline constexpr std::size_t head_limit = 16 * 1024;
// Receive buffer: small while idle; never beyond what the largest head needs.
inline constexpr std::size_t initial_receive_capacity = 1024;
inline constexpr std::size_t receive_limit = head_limit + 4096;

struct ConnectionBuffers {
  ConnectionBuffers() { in.reserve(initial_receive_capacity); }

  // Empties everything for the next connection, and gives back what an unusual one grew.
  void reset();
  // Between requests: give back what a large head grew (the receive buffer, while it is empty).
  void trim_receive_buffer();

  boost::beast::flat_buffer in{receive_limit};
  RequestHead head;
  OutputBuffers out;
};

}  // namespace keso::http::detail
