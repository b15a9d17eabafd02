#pragma once
// What a connection sends, for both protocols: bytes copied in (response heads, HTTP/2 frames)
// and pieces sent from where they are (large bodies), gathered into one scatter write. What the
// socket takes at once goes without a trip through the runtime; the rest goes asynchronously,
// one write in flight, counted in the server's budget meanwhile and kept to the stalled-write
// and minimum-rate rules.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace keso::http::detail {

class Connection;

// A body, or a piece of one, at least this long goes out from where it is; a shorter one is
// copied. Both protocols keep to it.
inline constexpr std::size_t no_copy_threshold = 1024;

// Where an output's bytes wait; kept with the connection's buffers, for the next connection.
struct OutputBuffers {
  struct Piece {
    std::size_t at;  // where among the copied bytes it goes
    const char* data;
    std::size_t size;
  };

  void clear();
  // Gives back what an unusual batch grew.
  void trim();

  std::string bytes;
  std::vector<Piece> pieces;
  // Shares of the texts the pieces come from, so that they outlive the bodies they were in.
  std::vector<std::shared_ptr<const std::string>> pins;
  std::vector<boost::asio::const_buffer> buffers;
};

class Output {
 public:
  using Clock = std::chrono::steady_clock;

  Output(Connection& connection, OutputBuffers& buffers) : c_(connection), b_(buffers) {}

  // Nothing may be added while a write is in flight.
  void add(std::string_view bytes) { b_.bytes += bytes; }
  // The copied bytes, to append to in place.
  std::string& text() { return b_.bytes; }
  // A body: a large one goes from where it is (shared, so that it cannot move), a small one is
  // copied.
  void add(Body body);
  // Bytes that stay where they are while `pin` is kept (none needed for a constant).
  void add_piece(const char* data, std::size_t size, std::shared_ptr<const std::string> pin);

  std::size_t size() const { return b_.bytes.size() + piece_bytes_; }
  bool empty() const { return b_.bytes.empty() && b_.pieces.empty(); }

  // Writes what the socket takes now, without waiting; what it took is gone, the rest stays for
  // write_rest(). False when the connection failed (everything is dropped then).
  bool write_now();
  bool all_written() const { return b_.buffers.empty() && empty(); }

  // Sends what write_now() left, and returns the error that ended it, if any; the output is
  // empty again after it either way.
  boost::asio::awaitable<boost::system::error_code> write_rest();

 private:
  void build_buffers();
  void clear();

  Connection& c_;
  OutputBuffers& b_;
  std::size_t piece_bytes_ = 0;
  bool built_ = false;
};

}  // namespace keso::http::detail
