#include "http/connection_buffers.hpp"

namespace keso::http::detail {

void ConnectionBuffers::trim_receive_buffer() {
  if (in.capacity() <= 2 * initial_receive_capacity) return;
  in.shrink_to_fit();
  in.reserve(initial_receive_capacity);
}

void ConnectionBuffers::reset() {
  in.clear();
  trim_receive_buffer();
  head.clear();
  head.trim();
  out.clear();
  out.trim();
}

}  // namespace keso::http::detail
