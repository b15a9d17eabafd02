// HTTP/1.0 and HTTP/1.1 on one connection: Beast's parser frames the requests, the head is kept
// in reusable storage, bodies are read only when the handler asks, and responses are written by
// hand (lower-case field names), gathered into one write while pipelined requests are waiting.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/field_syntax.hpp"
#include "http/request_head.hpp"
#include "http/response_head.hpp"
#include "http/sessions.hpp"
#include "text/text.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;
using beast_string_view = boost::beast::string_view;

namespace {

// An unread body up to this size is read and dropped so that the connection can stay open.
constexpr std::uint64_t discard_limit = 1024 * 1024;
// Responses to pipelined requests gathered into one write.
constexpr std::size_t max_gathered_responses = 16;
constexpr std::size_t max_gathered_bytes = 64 * 1024;

// Where body bytes go while the parser runs: into the handler's string or nowhere, with a limit.
struct BodySink {
  std::string* into = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  bool over = false;

  std::size_t take(std::string_view piece, error_code& ec) {
    if (piece.size() > limit - total) {
      over = true;
      ec = beast_http::error::body_limit;
      return 0;
    }
    total += piece.size();
    if (into) into->append(piece);
    return piece.size();
  }
};

// Why a head was refused, when the parser's error code alone does not say.
enum class Refusal { none, not_implemented };

class RequestParser final : public beast_http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, BodySink& sink) : head_(head), sink_(sink) {
    header_limit(static_cast<std::uint32_t>(head_limit));
    body_limit(boost::none);
  }

  int version_number() const { return version_; }
  bool expects_continue() const { return expect_continue_; }
  bool has_request_line() const { return has_request_line_; }
  Refusal refusal() const { return refusal_; }

 private:
  void on_request_impl(beast_http::verb, beast_string_view method, beast_string_view target, int version,
                       error_code&) override {
    head_.clear();
    head_.set_method(method);
    head_.set_target(target);
    version_ = version;
    has_request_line_ = true;
  }

  void on_response_impl(int, beast_string_view, int, error_code&) override {}

  void on_field_impl(beast_http::field name, beast_string_view name_text, beast_string_view value,
                     error_code& ec) override {
    if (is_header_done()) {
      // A trailer: nothing the handler sees, and the head's storage, which the request views,
      // must not move under it. Counted against the head's size all the same.
      trailer_bytes_ += name_text.size() + value.size() + 4;
      if (trailer_bytes_ > head_limit) ec = beast_http::error::header_limit;
      return;
    }
    if (name == beast_http::field::transfer_encoding) {
      transfer_encoding_ = true;
      if (transfer_coding_of(value) != TransferCoding::chunked) other_coding_ = true;
    }
    if (name == beast_http::field::expect && equal_ignoring_case(value, "100-continue")) expect_continue_ = true;
    if (name == beast_http::field::host && !is_valid_host(value)) invalid_host_ = true;
    head_.add_field(name_text, value);
  }

  void on_header_impl(error_code& ec) override {
    // RFC 9112: a transfer coding other than a final chunked leaves the body length unknown,
    // and so does any transfer coding on HTTP/1.0 (6.1); a coding before the final chunked is
    // one this server does not decode (501). An HTTP/1.1 request needs exactly one Host field
    // (HTTP/1.0 at most one), and a valid one (3.2).
    if (transfer_encoding_ && (version_ == 10 || !chunked())) {
      ec = beast_http::error::bad_transfer_encoding;
    } else if (transfer_encoding_ && other_coding_) {
      refusal_ = Refusal::not_implemented;
      ec = beast_http::error::bad_transfer_encoding;
    } else if (head_.host_count() > 1 || (version_ == 11 && head_.host_count() == 0) || invalid_host_) {
      ec = beast_http::error::bad_value;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast_string_view body, error_code& ec) override { return sink_.take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast_string_view, error_code& ec) override {
    // A chunk that alone passes the limit is refused before its bytes arrive.
    if (size > sink_.limit - sink_.total) {
      sink_.over = true;
      ec = beast_http::error::body_limit;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast_string_view body, error_code& ec) override {
    return sink_.take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  BodySink& sink_;
  int version_ = 11;
  bool has_request_line_ = false;
  bool transfer_encoding_ = false;
  bool other_coding_ = false;
  bool invalid_host_ = false;
  bool expect_continue_ = false;
  std::size_t trailer_bytes_ = 0;
  Refusal refusal_ = Refusal::none;
};

enum class HeadOutcome { ready, closed, malformed, too_large, target_too_long, not_implemented, version_not_supported, lost };

unsigned status_of(HeadOutcome outcome) {
  switch (outcome) {
    case HeadOutcome::too_large: return 431;
    case HeadOutcome::target_too_long: return 414;
    case HeadOutcome::not_implemented: return 501;
    case HeadOutcome::version_not_supported: return 505;
    default: return 400;
  }
}
enum class BodyState { unread, reading, complete, too_large, failed };

struct PumpOutcome {
  enum { done, over, failed } kind;
  std::string cause;
};

class Http1Session;

class Http1Body final : public BodySource {
 public:
  explicit Http1Body(Http1Session& session) : session_(session) {}
  asio::awaitable<BodyResult> read_all(std::size_t limit) override;

 private:
  Http1Session& session_;
};

class Http1Session {
 public:
  Http1Session(Connection& connection, const Handler& handler, Clock::time_point head_began)
      : c_(connection),
        handler_(handler),
        body_source_(*this),
        head_(connection.buffers().head),
        out_(connection.output()),
        head_began_(head_began) {}

  asio::awaitable<void> run();
  asio::awaitable<BodyResult> read_body(std::size_t limit);

 private:
  asio::awaitable<HeadOutcome> read_head();
  // Between requests: the idle limit, and the connection may be closed to make room.
  void waiting_for_request();
  // Once bytes of a request head are in: the head limit counts from the first of them and is
  // not renewed by later reads. It becomes the deadline only when the session waits for more of
  // the head: a head that comes whole arms no timer.
  void head_arriving();
  std::string_view received() const;
  void skip_empty_lines();
  bool waiting_for_line_feed() const;
  std::optional<HeadOutcome> rewrite_version();
  // A ready answer costs no coroutine of its own.
  Answer call_handler(Request& request);
  asio::awaitable<Response> await_answer(asio::awaitable<Response> answer);
  asio::awaitable<Response> await_waiting(asio::awaitable<Response> wait);
  asio::awaitable<PumpOutcome> pump_body();
  asio::awaitable<bool> discard_body();
  asio::awaitable<bool> flush();
  asio::awaitable<void> linger_and_close(bool linger);

  bool keep_alive_after(const Response& response) const;
  void queue_response(Response& response, bool head_only, ConnectionField connection);
  void queue_error(unsigned status);
  void queue_bytes(std::string_view bytes);
  bool gathered_enough() const { return gathered_ >= max_gathered_responses || out_.size() >= max_gathered_bytes; }

  Connection& c_;
  const Handler& handler_;
  Http1Body body_source_;
  RequestHead& head_;  // the connection's, which outlives it
  Output& out_;
  BodySink sink_;
  std::optional<RequestParser> parser_;
  BodyState body_state_ = BodyState::unread;
  bool continue_sent_ = false;
  bool broken_ = false;  // a write failed: nothing more can be sent

  std::size_t gathered_ = 0;  // answers in out_
  std::size_t head_bytes_ = 0;  // of the head being read, taken by the parser so far
  Clock::time_point head_began_;  // of the head being read (max: none yet)
  Clock::time_point body_deadline_;
};

asio::awaitable<BodyResult> Http1Body::read_all(std::size_t limit) { return session_.read_body(limit); }

asio::awaitable<void> Http1Session::run() {
  for (;;) {
    const HeadOutcome outcome = co_await read_head();
    if (outcome == HeadOutcome::closed || outcome == HeadOutcome::lost) break;
    if (outcome != HeadOutcome::ready) {
      queue_error(status_of(outcome));
      co_await linger_and_close(true);
      break;
    }
    const bool http10 = parser_->version_number() == 10;
    Request request = head_.request(http10 ? Version::http10 : Version::http11, &body_source_);
    const bool head_only = request.method == "HEAD";
    Answer answer = call_handler(request);
    // Not a conditional expression: GCC 12 mishandles a co_await inside one.
    Response response;
    const std::size_t wait_bytes = head_.held_bytes();
    auto* waiting = std::get_if<WaitingAnswer>(&answer);
    if (auto* ready = std::get_if<Response>(&answer)) {
      response = std::move(*ready);
    } else if (waiting && !c_.admit_wait(wait_bytes)) {
      response = std::move(waiting->at_once);
    } else {
      // An answer still to come may take long (a stop waits for its child): the answers of
      // pipelined requests before it go out first rather than wait in the connection.
      if (!out_.empty() && !co_await flush()) {
        if (waiting) c_.wait_ended(wait_bytes);
        break;
      }
      if (waiting) {
        response = co_await await_waiting(std::move(waiting->wait));
        c_.wait_ended(wait_bytes);
      } else {
        response = co_await await_answer(std::move(std::get<asio::awaitable<Response>>(answer)));
      }
    }
    const bool keep_alive = keep_alive_after(response);
    queue_response(response, head_only,
                   !keep_alive ? ConnectionField::close
                               : (http10 ? ConnectionField::keep_alive : ConnectionField::none));
    if (!keep_alive || (body_state_ == BodyState::unread && !co_await discard_body())) {
      // A client that asked for the end, and whose request has been read whole, sends nothing
      // more (RFC 9112 9.6): nothing can arrive to reset the connection under the answer.
      const bool client_ended = !parser_->keep_alive() && !response.close_connection && parser_->is_done() &&
                                c_.in().size() == 0;
      co_await linger_and_close(!client_ended);
      break;
    }
    if (gathered_enough() && !co_await flush()) break;
    head_.trim();
  }
}

asio::awaitable<HeadOutcome> Http1Session::read_head() {
  parser_.emplace(head_, sink_);
  body_state_ = BodyState::unread;
  continue_sent_ = false;
  head_bytes_ = 0;
  if (c_.in().size() == 0) {
    waiting_for_request();
  } else {
    head_arriving();  // pipelined: its time starts now (or went on from the protocol's choice)
  }
  for (;;) {
    if (!parser_->has_request_line()) {
      skip_empty_lines();
      if (const auto refused = rewrite_version()) co_return *refused;
    }
    if (waiting_for_line_feed()) {
      // Kept to the head's limit while it has not come whole.
      if (head_bytes_ + c_.in().size() >= head_limit) co_return HeadOutcome::target_too_long;
    } else if (c_.in().size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(c_.in().cdata(), ec);
      c_.in().consume(used);
      head_bytes_ += used;
      // The parser sees only what is left of the head at each call: the whole head is counted
      // here, however it arrives.
      if (ec == beast_http::error::header_limit || (ec == beast_http::error::need_more && head_bytes_ + c_.in().size() >= head_limit))
        co_return parser_->has_request_line() ? HeadOutcome::too_large : HeadOutcome::target_too_long;
      if (ec && ec != beast_http::error::need_more)
        co_return parser_->refusal() == Refusal::not_implemented ? HeadOutcome::not_implemented : HeadOutcome::malformed;
      if (parser_->is_header_done()) {
        // The read that completes the head may also be the one that takes it past the limit.
        if (head_bytes_ > head_limit) co_return HeadOutcome::too_large;
        head_began_ = Clock::time_point::max();
        body_deadline_ = Clock::now() + c_.limits().body;
        co_return HeadOutcome::ready;
      }
      if (!ec && used > 0 && c_.in().size() > 0) continue;
    }
    // The head is refused above before the buffer fills; this only guards the read size.
    if (c_.receive_room() == 0) co_return HeadOutcome::too_large;
    // Everything answered so far goes out before waiting: the client may wait for it.
    if (!co_await flush()) co_return HeadOutcome::lost;
    if (c_.in().size() == 0) c_.buffers().trim_receive_buffer();
    if (c_.in().size() == 0 && head_bytes_ == 0) {
      waiting_for_request();  // again, after the flush's deadline
    } else {
      head_arriving();
      c_.expire_at(head_began_ + c_.limits().head);
    }
    const error_code ec = co_await c_.read_some(c_.receive_room());
    if (ec) {
      const bool between_requests = ec == asio::error::eof && head_bytes_ == 0 && c_.in().size() == 0;
      co_return between_requests ? HeadOutcome::closed : HeadOutcome::lost;
    }
    head_arriving();
  }
}

void Http1Session::waiting_for_request() {
  head_began_ = Clock::time_point::max();
  c_.mark_idle();
  c_.expire_after(c_.limits().idle);
}

void Http1Session::head_arriving() {
  if (head_began_ != Clock::time_point::max() || c_.in().size() == 0) return;
  head_began_ = Clock::now();
  c_.mark_busy();
}

std::string_view Http1Session::received() const {
  const auto data = c_.in().cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

// RFC 9112 2.2: empty lines before a request line are ignored. They count towards the head's
// size and time, so that a client cannot keep the connection with them.
void Http1Session::skip_empty_lines() {
  const std::string_view bytes = received();
  std::size_t at = 0;
  for (;;) {
    if (bytes.substr(at, 2) == "\r\n") at += 2;
    else if (bytes.substr(at, 1) == "\n") at += 1;
    else break;
  }
  if (at == 0) return;
  head_arriving();
  c_.in().consume(at);
  head_bytes_ += at;
}

// The request line goes to the parser only once its LF is in: its version may need rewriting
// first (a later HTTP/1 minor version), and a CR alone may begin an empty line.
bool Http1Session::waiting_for_line_feed() const {
  return !parser_->has_request_line() && received().find('\n') == std::string_view::npos;
}

// RFC 9110 6.2: a later minor version of HTTP/1 is answered as HTTP/1.1, which it must
// understand; another major version is refused (505). The parser takes only 1.0 and 1.1, so a
// request line "... HTTP/1.x" is given to it as HTTP/1.1.
std::optional<HeadOutcome> Http1Session::rewrite_version() {
  const std::string_view bytes = received();
  const std::size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos || lf < 10 || bytes[lf - 1] != '\r') return std::nullopt;
  const std::string_view version = bytes.substr(lf - 9, 8);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (bytes[lf - 10] != ' ' || version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7]))
    return std::nullopt;
  if (version[5] != '1') return HeadOutcome::version_not_supported;
  if (version[7] > '1') static_cast<char*>(c_.in().data().data())[lf - 2] = '1';
  return std::nullopt;
}

Answer Http1Session::call_handler(Request& request) {
  c_.expire_never();
  try {
    return handler_(request);
  } catch (...) {
  }
  return internal_error();
}

asio::awaitable<Response> Http1Session::await_answer(asio::awaitable<Response> answer) {
  try {
    co_return co_await std::move(answer);
  } catch (...) {
  }
  co_return internal_error();
}

// A waiting answer runs as a task of its own, which the server can cancel when it needs the
// connection for a new client: the answer then comes at once, and the connection closes after it.
// Meanwhile the connection is read, so that a client that goes (or ends its side: it cannot be
// told from one that has gone) ends the wait at once rather than keeping it to its deadline; what
// a client sends meanwhile (the next request) is kept for after the answer.
asio::awaitable<Response> Http1Session::await_waiting(asio::awaitable<Response> wait) {
  const auto executor = c_.executor();
  asio::cancellation_signal ending;
  bool end_after = false;
  c_.on_end_waits([&] {
    end_after = true;
    ending.emit(asio::cancellation_type::terminal);
  });
  std::optional<Response> answer;
  asio::steady_timer answered(executor, Clock::time_point::max());
  // The task ends before this frame does: the loop below waits for it.
  asio::co_spawn(executor, await_answer(std::move(wait)),
                 asio::bind_cancellation_slot(ending.slot(), [&](const std::exception_ptr&, Response response) {
                   answer = std::move(response);
                   answered.cancel();
                   c_.cancel();  // the read below
                 }));
  bool client_done = false;
  while (!answer) {
    const std::size_t room = c_.receive_room();
    if (client_done || room == 0) {
      co_await answered.async_wait(use_nothrow);
      continue;
    }
    const error_code ec = co_await c_.read_some(room);
    if (ec && !answer) {
      client_done = true;
      ending.emit(asio::cancellation_type::terminal);
    }
  }
  c_.on_end_waits(nullptr);
  if (end_after || client_done) answer->close_connection = true;
  co_return std::move(*answer);
}

asio::awaitable<BodyResult> Http1Session::read_body(std::size_t limit) {
  if (body_state_ != BodyState::unread) co_return body_error("the body was already read");
  if (parser_->is_done()) {
    body_state_ = BodyState::complete;
    co_return std::string();
  }
  const auto remaining = parser_->content_length_remaining();
  if (remaining && *remaining > limit) {
    body_state_ = BodyState::too_large;
    co_return BodyTooLarge{};
  }
  body_state_ = BodyState::reading;
  if (parser_->expects_continue() && !continue_sent_) {
    continue_sent_ = true;
    queue_bytes("HTTP/1.1 100 Continue\r\n\r\n");
    if (!co_await flush()) {
      body_state_ = BodyState::failed;
      co_return body_error("connection lost");
    }
  }
  std::string body;
  if (remaining) body.reserve(static_cast<std::size_t>(*remaining));
  sink_ = BodySink{&body, limit};
  PumpOutcome outcome = co_await pump_body();
  sink_ = BodySink{};
  switch (outcome.kind) {
    case PumpOutcome::done: body_state_ = BodyState::complete; co_return body;
    case PumpOutcome::over: body_state_ = BodyState::too_large; co_return BodyTooLarge{};
    case PumpOutcome::failed: break;
  }
  body_state_ = BodyState::failed;
  co_return body_error(outcome.cause);
}

// Feeds the parser until the body ends, the sink refuses more, or the stream fails.
asio::awaitable<PumpOutcome> Http1Session::pump_body() {
  parser_->eager(true);
  for (;;) {
    if (c_.in().size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(c_.in().cdata(), ec);
      c_.in().consume(used);
      if (sink_.over) co_return PumpOutcome{PumpOutcome::over, {}};
      if (ec && ec != beast_http::error::need_more) co_return PumpOutcome{PumpOutcome::failed, ec.message()};
      if (parser_->is_done()) co_return PumpOutcome{PumpOutcome::done, {}};
    }
    if (c_.receive_room() == 0) co_return PumpOutcome{PumpOutcome::failed, "chunk header too long"};
    if (!co_await flush()) co_return PumpOutcome{PumpOutcome::failed, "connection lost"};
    c_.expire_at(body_deadline_);  // not renewed by the reads: a trickled body runs out
    const error_code ec = co_await c_.read_some(c_.receive_room());
    if (ec) {
      if (c_.timed_out()) co_return PumpOutcome{PumpOutcome::failed, "timed out"};
      if (ec == asio::error::eof)
        co_return PumpOutcome{PumpOutcome::failed, "connection closed before the body was complete"};
      co_return PumpOutcome{PumpOutcome::failed, ec.message()};
    }
  }
}

// Reads past a body the handler left unread, so that the next request can follow.
asio::awaitable<bool> Http1Session::discard_body() {
  if (parser_->is_done()) co_return true;
  sink_ = BodySink{nullptr, discard_limit};
  const PumpOutcome outcome = co_await pump_body();
  sink_ = BodySink{};
  co_return outcome.kind == PumpOutcome::done;
}

bool Http1Session::keep_alive_after(const Response& response) const {
  if (broken_ || response.close_connection || !parser_->keep_alive()) return false;
  switch (body_state_) {
    case BodyState::complete: return true;
    case BodyState::unread: break;
    default: return false;
  }
  if (parser_->is_done()) return true;
  // A client waiting for 100 Continue may never send the body: the connection cannot go on.
  if (parser_->expects_continue() && !continue_sent_) return false;
  const auto remaining = parser_->content_length_remaining();
  return !remaining || *remaining <= discard_limit;
}

void Http1Session::queue_response(Response& response, bool head_only, ConnectionField connection) {
  const unsigned status = sendable_status(response.status);
  const bool content_allowed = !status_forbids_content(status);
  append_http1_head(out_.text(), status, response.content_type, content_allowed ? response.body.size() : 0, connection,
                    response.fields);
  if (content_allowed && !head_only && !response.body.empty()) out_.add(std::move(response.body));
  ++gathered_;
}

void Http1Session::queue_error(unsigned status) {
  Response response;
  response.status = status;
  queue_response(response, false, ConnectionField::close);
}

void Http1Session::queue_bytes(std::string_view bytes) {
  out_.add(bytes);
  ++gathered_;
}

// What the socket does not take at once goes when the client takes it, before the session reads
// on: a client that does not read gets nothing more read from it.
asio::awaitable<bool> Http1Session::flush() {
  if (broken_) co_return false;
  if (out_.empty()) co_return true;
  gathered_ = 0;
  if (!out_.write_now()) {
    broken_ = true;
  } else if (!out_.all_written()) {
    const error_code ec = co_await out_.write_rest();
    if (ec) broken_ = true;
  }
  co_return !broken_;
}

// Ends the connection so that the client can read the last answer: stop sending, drain what the
// client still sends for a short while (closing under unread data would reset the connection
// and could destroy the answer in flight), then close. Without `linger`, closes once the answer
// is out.
asio::awaitable<void> Http1Session::linger_and_close(bool linger) {
  if (co_await flush() && linger) {
    error_code ec;
    c_.shutdown_send(ec);
    if (!ec) {
      c_.expire_after(c_.limits().linger);
      for (;;) {
        c_.in().clear();
        const error_code read_ec = co_await c_.read_some(c_.receive_room());
        if (read_ec) break;
      }
    }
  }
  c_.close();
}

}  // namespace

asio::awaitable<void> serve_http1(Connection& connection, const Handler& handler, Clock::time_point head_began) {
  Http1Session session(connection, handler, head_began);
  co_await session.run();
}

}  // namespace keso::http::detail
