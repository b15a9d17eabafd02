#include "http/connection_buffers.hpp"

namespace keso::http::detail {

namespace {

// Beyond these, what a connection grew goes back to the system rather than to the next one.
constexpr std::size_t kept_heads_capacity = 16 * 1024;
constexpr std::size_t kept_answers = 64;

}  // namespace

void ConnectionBuffers::trim_receive_buffer() {
  if (in.capacity() <= 2 * initial_receive_capacity) return;
  in.shrink_to_fit();
  in.reserve(initial_receive_capacity);
}

void ConnectionBuffers::trim_heads() {
  if (heads.capacity() > kept_heads_capacity) std::string().swap(heads);
}

void ConnectionBuffers::reset() {
  in.clear();
  trim_receive_buffer();
  head.clear();
  head.trim();
  heads.clear();
  trim_heads();
  bodies.clear();  // may hold the shared logs text: not pinned by a spare
  if (bodies.capacity() > kept_answers) std::vector<Body>().swap(bodies);
  gathered.clear();
  if (gathered.capacity() > kept_answers) std::vector<Gathered>().swap(gathered);
  buffers.clear();
  if (buffers.capacity() > 2 * kept_answers) std::vector<boost::asio::const_buffer>().swap(buffers);
}

}  // namespace keso::http::detail
