#include "http/output.hpp"

#include <boost/beast/core/buffers_prefix.hpp>

#include <utility>

#include "http/connection.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The most a write waiting on the client asks for at once, so that its progress shows: an
// overlapped send on Windows completes only once all it was given has gone.
constexpr std::size_t write_piece_limit = 256 * 1024;
// Beyond this, what a batch grew goes back to the system rather than to the next one.
constexpr std::size_t kept_bytes_capacity = 16 * 1024;
constexpr std::size_t kept_pieces = 64;

// Drops the first `n` bytes of `buffers`.
void consume_front(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto consumed = buffers.begin();
  while (consumed != buffers.end() && n >= consumed->size()) {
    n -= consumed->size();
    ++consumed;
  }
  buffers.erase(buffers.begin(), consumed);
  if (!buffers.empty()) buffers.front() += n;
}

}  // namespace

void OutputBuffers::clear() {
  bytes.clear();
  pieces.clear();
  pins.clear();  // may share the logs text: not pinned by a spare
  buffers.clear();
}

void OutputBuffers::trim() {
  if (bytes.capacity() > kept_bytes_capacity) std::string().swap(bytes);
  if (pieces.capacity() > kept_pieces) std::vector<Piece>().swap(pieces);
  if (pins.capacity() > kept_pieces) std::vector<std::shared_ptr<const std::string>>().swap(pins);
  if (buffers.capacity() > 2 * kept_pieces) std::vector<asio::const_buffer>().swap(buffers);
}

void Output::add(Body body) {
  if (body.size() < no_copy_threshold) {
    b_.bytes += body.view();
    return;
  }
  auto pin = body.share();
  const std::string_view view = body.view();
  add_piece(view.data(), view.size(), std::move(pin));
}

void Output::add_piece(const char* data, std::size_t size, std::shared_ptr<const std::string> pin) {
  if (size == 0) return;
  b_.pieces.push_back(OutputBuffers::Piece{b_.bytes.size(), data, size});
  piece_bytes_ += size;
  if (pin) b_.pins.push_back(std::move(pin));
}

void Output::build_buffers() {
  b_.buffers.clear();
  std::size_t at = 0;
  for (const auto& piece : b_.pieces) {
    if (piece.at > at) b_.buffers.emplace_back(b_.bytes.data() + at, piece.at - at);
    b_.buffers.emplace_back(piece.data, piece.size);
    at = piece.at;
  }
  if (b_.bytes.size() > at) b_.buffers.emplace_back(b_.bytes.data() + at, b_.bytes.size() - at);
  built_ = true;
}

void Output::clear() {
  b_.clear();
  b_.trim();
  piece_bytes_ = 0;
  built_ = false;
}

bool Output::write_now() {
  if (!built_) build_buffers();
  error_code ec;
  std::size_t written = c_.send_now(b_.buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    written = 0;
  }
  if (ec) {
    clear();
    return false;
  }
  consume_front(b_.buffers, written);
  if (b_.buffers.empty()) clear();
  return true;
}

// What the socket did not take at once waits on the client: it counts in the budget, and the
// client must take it at the minimum rate.
asio::awaitable<error_code> Output::write_rest() {
  if (!built_) build_buffers();
  const std::size_t held = b_.bytes.size();
  c_.hold(held);
  for (const auto& pin : b_.pins) c_.hold(pin);
  const auto began = Clock::now();
  auto last_moved = began;
  std::size_t taken = 0;
  error_code ec;
  while (!b_.buffers.empty()) {
    c_.output_deadline(answer_deadline(began, last_moved, taken, c_.limits().stalled_write, c_.limits()));
    auto [write_ec, written] = co_await c_.write_some(boost::beast::buffers_prefix(write_piece_limit, b_.buffers));
    if (write_ec) {
      ec = write_ec;
      break;
    }
    consume_front(b_.buffers, written);
    taken += written;
    last_moved = Clock::now();
    c_.output_moved();
  }
  c_.output_deadline(Clock::time_point::max());
  c_.release(held);
  for (const auto& pin : b_.pins) c_.release(pin);
  clear();
  co_return ec;
}

}  // namespace keso::http::detail
