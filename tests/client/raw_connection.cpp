/*
 * Speaks raw bytes to a loopback server and parses HTTP/1 responses out of them. RawConnection
 * owns a socket handle and a buffer of bytes read but not yet consumed. send writes until all
 * bytes are out or the deadline passes, and receive appends one read to the buffer. The read_
 * methods then drain the buffer, either whole or one parsed response at a time. parse_response
 * reports how many bytes it used, so any bytes after the first response stay buffered for the next
 * call.
 */
#include "raw_connection.hpp"

#include <algorithm>
#include <cstdlib>

#include "raw_socket.hpp"

namespace keso::test {

namespace {

using Clock = std::chrono::steady_clock;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares ASCII case-insensitively, as header names require.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // The extra millisecond rounds up, so 0.4 ms left waits 1 ms instead of 0. Only a passed
  // deadline yields 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
}

}  // namespace

std::optional<std::string> RawResponse::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (same_ignoring_case(n, name)) return v;
  return std::nullopt;
}

std::size_t RawResponse::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return same_ignoring_case(f.first, name); }));
}

std::optional<std::pair<RawResponse, std::size_t>> parse_response(std::string_view bytes, bool head_request) {
  // Without the blank line the head is incomplete; the caller reads more and parses again.
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  RawResponse r;
  r.head = std::string(bytes.substr(0, head_end + 4));
  // rest keeps the CRLF of the last field line but not the blank line. Every line therefore ends
  // in CRLF, and the loop ends exactly when rest is empty.
  std::string_view rest = bytes.substr(0, head_end + 2);
  std::size_t line_end = rest.find("\r\n");
  r.status_line = std::string(rest.substr(0, line_end));
  // The status is taken from the three characters after "HTTP/1.1 ", so "HTTP/1.1 204 No Content"
  // gives 204. Shorter lines leave status at 0.
  if (r.status_line.size() >= 12) r.status = static_cast<unsigned>(std::atoi(r.status_line.substr(9, 3).c_str()));
  rest.remove_prefix(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      r.fields.emplace_back(std::string(line), std::string());
    else
      r.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    rest.remove_prefix(line_end + 2);
  }
  std::size_t used = head_end + 4;
  // 1xx, 204, 304 and HEAD responses carry no body. An unparsed status of 0 also counts as
  // bodiless, since it is below 200.
  const bool bodiless = head_request || r.status < 200 || r.status == 204 || r.status == 304;
  if (!bodiless) {
    const auto length = r.field("content-length");
    // Without Content-Length the body is taken as empty, and any bytes that follow are left for
    // the next parse.
    const std::size_t n = length ? static_cast<std::size_t>(std::strtoull(length->c_str(), nullptr, 10)) : 0;
    // A partial body counts as incomplete, like a partial head.
    if (bytes.size() - used < n) return std::nullopt;
    r.body = std::string(bytes.substr(used, n));
    used += n;
  }
  // used covers head and body: a 38-byte head with Content-Length 5 gives 43.
  return std::make_pair(std::move(r), used);
}

RawConnection::RawConnection(std::uint16_t port) : socket_(detail::connect_loopback(port)) {}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, detail::no_socket)), buffered_(std::move(other.buffered_)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    // Closes this connection's own socket before taking over the other's.
    close();
    socket_ = std::exchange(other.socket_, detail::no_socket);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::connected() const { return socket_ != detail::no_socket; }

void RawConnection::close() {
  if (socket_ != detail::no_socket) detail::close_socket(socket_);
  socket_ = detail::no_socket;
}

void RawConnection::shutdown_send() {
  if (connected()) detail::shutdown_send(socket_);
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds limit) {
  if (!connected()) return false;
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const detail::IoResult r = detail::send_some(socket_, bytes.data(), bytes.size());
    switch (r.status) {
      // Partial sends drop the bytes already written and try again with the rest.
      case detail::IoStatus::data: bytes.remove_prefix(r.size); break;
      case detail::IoStatus::would_block:
        // Waits only for the time remaining; once the deadline has passed, left gives 0.
        if (!detail::wait_writable(socket_, left(deadline))) return false;
        break;
      default: return false;
    }
  }
  return true;
}

bool RawConnection::receive(Clock::time_point deadline, Received& end) {
  if (!connected()) return false;
  for (;;) {
    char buffer[16384];
    const detail::IoResult r = detail::receive_some(socket_, buffer, sizeof buffer);
    switch (r.status) {
      // Returns after a single read so the caller can re-check its own condition.
      case detail::IoStatus::data: buffered_.append(buffer, r.size); return true;
      // End-of-stream and reset are recorded in the caller's Received; a timeout sets neither
      // flag.
      case detail::IoStatus::eof: end.eof = true; return false;
      case detail::IoStatus::reset: end.reset = true; return false;
      case detail::IoStatus::would_block:
        if (!detail::wait_readable(socket_, left(deadline))) return false;
        break;
    }
  }
}

Received RawConnection::read_until_close(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Received result;
  while (receive(deadline, result)) {
  }
  result.bytes = std::move(buffered_);
  // Clearing after the move makes sure the buffer is empty, since a moved-from string is left in a
  // valid but unspecified state.
  buffered_.clear();
  return result;
}

Received RawConnection::read_at_least(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Received result;
  // May return more than n bytes, or fewer if the connection ends or time runs out.
  while (buffered_.size() < n && receive(deadline, result)) {
  }
  result.bytes = std::move(buffered_);
  buffered_.clear();
  return result;
}

std::optional<RawResponse> RawConnection::read_response(bool head_request, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Received end;
  for (;;) {
    if (auto parsed = parse_response(buffered_, head_request)) {
      // Only the bytes consumed are erased, so a further response already received stays for the
      // next call.
      buffered_.erase(0, parsed->second);
      return std::move(parsed->first);
    }
    // On a failure the buffered bytes are kept, and whether it was EOF or reset is not passed to
    // the caller.
    if (!receive(deadline, end)) return std::nullopt;
  }
}

}  // namespace keso::test
