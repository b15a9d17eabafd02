// HTTP/2 with prior knowledge over one connection. nghttp2 holds the protocol state and lives on
// the connection's strand, with memory of the session's own: bytes in with
// nghttp2_session_mem_recv, bytes out with nghttp2_session_mem_send, gathered with the response
// bodies (sent from where they are, not copied) into one write, one write in flight. Handlers run
// on the strand too, once the bytes of a read have been taken in: a ready answer is submitted at
// once, and a waiting one runs as a task of the strand that holds the session and its stream and
// finds them closed if the connection ends first.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request_head.hpp"
#include "http/response_head.hpp"
#include "http/session_memory.hpp"
#include "http/sessions.hpp"
#include "tasks/task_failures.hpp"

namespace keso::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t max_concurrent_streams = 100;
// The SETTINGS that open the session: nghttp2's own, which carry nothing, become these.
constexpr std::string_view empty_settings("\0\0\0\x04\0\0\0\0\0", 9);
constexpr std::string_view opening_settings("\0\0\x06\x04\0\0\0\0\0" "\0\x03\0\0\0\x64", 15);
static_assert(max_concurrent_streams == 0x64);
// Frames nghttp2 may hold queued (resets, window updates, answers' HEADERS) while a write is
// in flight before the session stops reading: a client that sends without reading grows
// nothing but its own socket buffer.
constexpr std::size_t max_queued_frames = 64;
// What a frame waiting in nghttp2's queue costs, as the budget counts it.
constexpr std::size_t queued_frame_cost = 256;
constexpr std::size_t read_chunk = 8 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// Finished streams kept for reuse, and the largest body buffer such a stream keeps.
constexpr std::size_t kept_streams = 32;
constexpr std::size_t kept_buffer_capacity = 16 * 1024;
// Body bytes a stream may still send once nobody wants them (answered, or over the limit) before
// it is reset. Until then they are taken and dropped: a client still uploading when the answer
// comes may lose that answer to an early RST_STREAM (libcurl 7.88 does).
constexpr std::size_t discard_limit = 1024 * 1024;
// Ranges of skipped stream identifiers a session remembers.
constexpr std::size_t kept_skipped_ranges = 64;
// A body piece at least this long goes out from the body itself; a shorter one is copied.
constexpr std::size_t no_copy_threshold = 1024;

class Session;
struct Stream;

// A stream's request body, for the handler; only a waiting answer can read it, and its task
// keeps the session and the stream alive.
class StreamBody final : public BodySource {
 public:
  StreamBody() = default;
  StreamBody(Session* session, Stream* stream) : session_(session), stream_(stream) {}
  asio::awaitable<BodyResult> read_all(std::size_t limit) override;

 private:
  Session* session_ = nullptr;
  Stream* stream_ = nullptr;
};

struct Stream : std::enable_shared_from_this<Stream> {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  void wake() {
    if (waiter) waiter->cancel();
  }

  // Makes a finished stream new for `stream_id`, keeping the buffers it grew unless they are large.
  void reuse_for(std::int32_t stream_id) {
    RequestHead kept_head = std::move(head);
    std::string kept_body = std::move(body);
    *this = Stream(stream_id);
    head = std::move(kept_head);
    head.clear();
    head.trim();
    body = emptied(std::move(kept_body));
  }

  static std::string emptied(std::string buffer) {
    if (buffer.capacity() > kept_buffer_capacity) return {};
    buffer.clear();
    return buffer;
  }

  std::int32_t id;

  // Written by the callbacks until the head is complete, read-only once the handler runs.
  RequestHead head;
  std::size_t head_bytes = 0;
  std::size_t trailer_bytes = 0;
  bool head_too_large = false;
  bool refused = false;          // opened beyond the concurrency limit: reset, never served

  // Everything below is touched on the strand only.
  std::string body;              // received DATA not yet handed over
  std::size_t unconsumed = 0;    // received before the handler asked: flow-control window held back
  std::size_t limit = 0;
  std::size_t discarded = 0;
  bool read_started = false;
  bool too_large = false;
  bool remote_closed = false;    // END_STREAM received
  bool closed = false;           // closed or reset, or the connection is gone
  bool responded = false;        // the answer is submitted
  bool started_handler = false;  // counted in running_handlers_ until the answer comes back
  bool response_sent = false;    // its END_STREAM is out
  bool reset_pending = false;    // dropped too much: reset once the answer is out
  bool timed_out = false;        // its body or its answer overran a limit
  Clock::time_point head_done;   // the request head is complete
  Clock::time_point answer_began;  // when the answer was submitted
  Clock::time_point last_sent;   // of its answer, or when the answer was submitted
  bool body_held = false;        // its answer's body waits on the client, counted in the budget
  std::optional<asio::steady_timer> waiter;

  // What the handler sees; valid while the handler's answer is awaited.
  StreamBody body_source;
  Request request;

  Body response_body;
  std::size_t sent = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Connection& connection, std::shared_ptr<const Handler> handler)
      : t_(&connection),
        out_(connection.output()),
        strand_(t_->socket.get_executor()),
        handler_(std::move(handler)),
        wake_(strand_, Clock::time_point::max()) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  asio::awaitable<BodyResult> collect_body(Stream& stream, std::size_t limit);
  void respond(Stream& stream, Response response);

  // A stream moved: it opened, its head or body came, its answer went out, or it closed.
  void progress() { last_progress_ = Clock::now(); }
  void output_moved() { t_->output_moved(); }

  // nghttp2 callbacks, on the strand inside mem_recv / mem_send.
  // True when the connection ends here: nghttp2 must take nothing more.
  bool headers_frame(std::int32_t id);
  void refuse_oversized_fields(Stream& stream, bool answer);
  void end_with_protocol_error();
  void submit_goaway(std::int32_t last_stream, std::uint32_t code);
  void begin_stream(std::int32_t id);
  void request_complete(Stream& stream);
  void receive_data(std::int32_t id, const std::uint8_t* data, std::size_t size);
  void response_sent(Stream& stream);
  void close_stream(std::int32_t id);
  void send_body_piece(const std::uint8_t* frame_head, Stream& stream, std::size_t length);

 private:
  bool start();
  void finish();
  void drop(Stream& stream, std::size_t size);
  void reset(Stream& stream);
  void serve_ready_streams();
  void start_handler(std::shared_ptr<Stream> stream);
  bool fill_output();
  // Starts a write of what nghttp2 has to send, unless one is in flight; while the bytes of a
  // read are being taken in, the read loop does it once they all are.
  void flush();
  void write_batches();
  // What this turn could not send waits on the client: counted in the budget until it goes.
  void hold_what_waits();
  void release_body(Stream& stream);
  void flush_soon() {
    if (!receiving_) flush();
  }
  // A write ended: its buffers are free again.
  void written(const error_code& ec);
  // The asynchronous rest of a write ended: what was queued meanwhile goes out.
  void write_done(const error_code& ec);
  asio::awaitable<void> read_loop();
  // At the connection's deadline: what is due is done; returns the next deadline.
  Clock::time_point on_watch() { return watch(true); }
  // After a turn that may have brought a nearer deadline (a body read, an answer, the last
  // handler's answer, the last stream's end): the connection's deadline follows.
  void follow_deadline() { t_->expire_at(watch(false)); }
  Clock::time_point watch(bool act);

  Connection* const t_;
  Output& out_;
  const asio::any_io_executor strand_;
  const std::shared_ptr<const Handler> handler_;
  SessionMemory memory_;  // outlives session_
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;  // the end of a write, once the client has stopped sending
  std::vector<std::shared_ptr<Stream>> streams_;
  // Streams whose request head is complete, handled once the read has been taken in.
  std::vector<std::shared_ptr<Stream>> ready_;
  // Streams that ended with no task holding them: their allocations serve the next streams.
  std::vector<std::shared_ptr<Stream>> finished_streams_;
  // Streams answered with a body this turn, held in the budget if it is still unsent at its end.
  std::vector<std::shared_ptr<Stream>> unsent_;
  std::size_t held_frames_ = 0;
  bool receiving_ = false;
  bool read_closed_ = false;
  bool finished_ = false;
  bool writing_ = false;
  bool broken_ = false;  // a write failed
  bool goaway_sent_ = false;
  std::int32_t goaway_last_stream_ = INT32_MAX;  // of the GOAWAYs submitted, the lowest
  bool input_closed_ = false;  // a GOAWAY for an error is submitted: nothing more is taken in
  bool input_failed_ = false;  // nghttp2 failed the session, with a GOAWAY of its own
  bool settings_sent_ = false;
  bool read_paused_ = false;  // written() wakes the reader
  bool peer_gone_ = false;    // the read failed otherwise than at the end of the stream
  bool error_goaway_ = false;  // a GOAWAY for an error is submitted
  std::size_t running_handlers_ = 0;
  std::size_t refused_streams_ = 0;  // among streams_
  // Client stream identifiers: the highest seen, and the ranges skipped below it, which are
  // closed without ever having been opened (the most recent ones; older ones are forgotten).
  std::int32_t highest_stream_ = -1;
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_streams_;
  bool refused_stream_ = false;  // one of them came: GOAWAY once the running handlers answer
  Clock::time_point last_progress_ = Clock::now();  // of any stream; PINGs and the like do not count
};

Stream* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

Session& session_of(void* user_data) { return *static_cast<Session*>(user_data); }

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  if (hd->type == NGHTTP2_HEADERS && session_of(user_data).headers_frame(hd->stream_id))
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (is_request_headers(frame)) session_of(user_data).begin_stream(frame->hd.stream_id);
  return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
              const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (!stream || stream->head_too_large) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_size);
  const std::string_view v(reinterpret_cast<const char*>(value), value_size);
  // Counted as RFC 9113 counts a header list: name, value and 32 octets each. Trailers carry
  // nothing the handler sees, and neither does a refused stream, but both are counted.
  const bool trailer = !is_request_headers(frame);
  std::size_t& counted = trailer ? stream->trailer_bytes : stream->head_bytes;
  counted += n.size() + v.size() + 32;
  if (counted > head_limit) {
    // nghttp2 checks every field it decodes, and a block of one-byte references to a large
    // table entry would cost far beyond its size. Decoding stops here, which leaves the header
    // table unusable: the connection is done (RFC 9113 10.5.1 allows either).
    stream->head_too_large = true;
    session_of(user_data).refuse_oversized_fields(*stream, !trailer && !stream->refused);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (trailer || stream->refused) return 0;
  if (!n.empty() && n.front() == ':') {
    if (n == ":method")
      stream->head.set_method(v);
    else if (n == ":path")
      stream->head.set_target(v);
    else if (n == ":authority")
      stream->head.set_authority(v);
    return 0;
  }
  stream->head.add_field(n, v);
  return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->remote_closed = true;
    stream->wake();
  }
  if (is_request_headers(frame) && !stream->refused) session_of(user_data).request_complete(*stream);
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t size, void* user_data) {
  session_of(user_data).receive_data(stream_id, data, size);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  session_of(user_data).close_stream(stream_id);
  return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (Stream* stream = stream_of(session, frame->hd.stream_id)) session_of(user_data).response_sent(*stream);
  return 0;
}

ssize_t read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  auto* stream = static_cast<Stream*>(source->ptr);
  const std::string_view body = stream->response_body.view();
  const std::size_t n = std::min(length, body.size() - stream->sent);
  if (n >= no_copy_threshold && stream->response_body.is_stable()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;  // send_body_piece takes it from the body
  } else {
    std::memcpy(buffer, body.data() + stream->sent, n);
  }
  stream->sent += n;
  stream->last_sent = Clock::now();
  if (stream->body_held) session_of(user_data).output_moved();
  session_of(user_data).progress();
  if (stream->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int send_body_piece(nghttp2_session*, nghttp2_frame*, const std::uint8_t* frame_head, std::size_t length,
                    nghttp2_data_source* source, void* user_data) {
  session_of(user_data).send_body_piece(frame_head, *static_cast<Stream*>(source->ptr), length);
  return 0;
}

// nghttp2 copies both into every session it creates.
const nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* const made = [] {
    nghttp2_session_callbacks* c = nullptr;
    if (nghttp2_session_callbacks_new(&c) != 0) std::terminate();
    nghttp2_session_callbacks_set_on_begin_frame_callback(c, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(c, send_body_piece);
    return c;
  }();
  return made;
}

const nghttp2_option* options() {
  static nghttp2_option* const made = [] {
    nghttp2_option* o = nullptr;
    if (nghttp2_option_new(&o) != 0) std::terminate();
    // Window updates follow what handlers take, so an unread body holds at most one window.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // Closed streams serve only RFC 7540 priorities, which this server does not follow; kept,
    // they would pile up, as nghttp2 bounds them by a stream limit it is not told.
    nghttp2_option_set_no_closed_streams(o, 1);
    return o;
  }();
  return made;
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

asio::awaitable<void> run_answer(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream,
                                 asio::awaitable<Response> answer) {
  Response response;
  try {
    response = co_await std::move(answer);
  } catch (...) {
    response = internal_error();
  }
  session->respond(*stream, std::move(response));
}

asio::awaitable<BodyResult> StreamBody::read_all(std::size_t limit) {
  co_return co_await session_->collect_body(*stream_, limit);
}

bool Session::start() {
  if (nghttp2_session_server_new3(&session_, callbacks(), this, options(), memory_.allocator()) != 0) {
    session_ = nullptr;
    return false;
  }
  // The stream limit is announced but not given to nghttp2, which would end the connection for
  // a stream beyond it; RFC 9113 5.1.2 makes that a stream error, and begin_stream refuses it.
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
}

// The reader is the connection's main line: once the client sends no more (or the session wants
// no more), what is queued goes out and the connection ends. The transport's watchdog calls
// on_watch at each deadline.
asio::awaitable<void> Session::run() {
  if (start()) {
    t_->on_expiry = [weak = weak_from_this()] {
      const auto self = weak.lock();
      return self ? self->on_watch() : Clock::time_point::max();
    };
    t_->mark_idle();
    t_->expire_at(on_watch());
    flush();  // the SETTINGS
    co_await read_loop();
    read_closed_ = true;
    for (const auto& stream : streams_) stream->wake();  // a body that is still to come never will
    for (;;) {
      flush();
      // A client that has sent all it will may still read: answers being worked out (a stop
      // waiting for its child) go out too, unless the connection has failed or been ended for
      // an error.
      const bool answers_coming =
          running_handlers_ > 0 && !broken_ && !peer_gone_ && !input_failed_ && !error_goaway_ && session_;
      if (!writing_ && !answers_coming) break;
      co_await wake_.async_wait(use_nothrow);  // written() and respond() wake it
    }
  }
  finish();
}

void Session::finish() {
  finished_ = true;
  t_->on_expiry = nullptr;
  for (const auto& stream : streams_) {
    stream->closed = true;
    stream->wake();
  }
  streams_.clear();
  ready_.clear();
  unsent_.clear();
  if (session_) nghttp2_session_del(session_);
  session_ = nullptr;
  // Handlers still running may keep the connection a while: what it held goes now.
  held_frames_ = 0;
  t_->release_everything();
  t_->close();
}

asio::awaitable<void> Session::read_loop() {
  for (;;) {
    if (finished_ || broken_ || input_closed_) co_return;
    if (t_->in.size() > 0) {
      const auto data = t_->in.cdata();
      receiving_ = true;
      const ssize_t used =
          nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data.data()), data.size());
      t_->in.consume(t_->in.size());
      // Our callbacks fail only where the session has decided the end itself.
      if (used < 0 && used != NGHTTP2_ERR_CALLBACK_FAILURE) input_failed_ = true;
      serve_ready_streams();
      receiving_ = false;
      flush();
      if (used < 0 || input_closed_) co_return;  // whatever nghttp2 queued still goes out
    }
    if (!nghttp2_session_want_read(session_)) co_return;
    // A client that sends without reading (a flood of streams to reset, say) is not read from
    // while what it caused waits to be written.
    while (writing_ && nghttp2_session_get_outbound_queue_size(session_) > max_queued_frames) {
      read_paused_ = true;
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_nothrow);
      read_paused_ = false;
      if (finished_ || broken_) co_return;
    }
    auto [ec, got] = co_await t_->socket.async_read_some(t_->in.prepare(read_chunk), use_nothrow);
    if (ec && ec != asio::error::eof) peer_gone_ = true;
    if (ec || finished_) co_return;
    t_->in.commit(got);
  }
}

void Session::serve_ready_streams() {
  // By index: a handler that answers at once adds nothing here, but a vector may not be walked
  // while it could grow.
  for (std::size_t i = 0; i < ready_.size(); ++i) start_handler(std::move(ready_[i]));
  ready_.clear();
}

void Session::start_handler(std::shared_ptr<Stream> stream) {
  Stream& s = *stream;
  if (s.closed || !session_) {
    respond(s, Response{});  // only counts it answered
    return;
  }
  s.body_source = StreamBody(this, &s);
  s.request = s.head.request(Version::http2, &s.body_source);
  Answer answer;
  try {
    answer = (*handler_)(s.request);
  } catch (...) {
    answer = internal_error();
  }
  if (auto* ready = std::get_if<Response>(&answer)) {
    respond(s, std::move(*ready));
    return;
  }
  asio::co_spawn(strand_,
                 run_answer(shared_from_this(), std::move(stream),
                            std::move(std::get<asio::awaitable<Response>>(answer))),
                 RecordFailure{"HTTP/2 answer"});
}

bool Session::fill_output() {
  while (out_.size() < write_batch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    std::string& text = out_.text();
    const std::size_t at = text.size();
    text.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (!settings_sent_) {
      // nghttp2's first frame is its empty SETTINGS; the client's ACK of it settles nghttp2's.
      settings_sent_ = true;
      if (text.compare(at, empty_settings.size(), empty_settings) != 0) return false;
      text.replace(at, empty_settings.size(), opening_settings);
    }
  }
  return true;
}

void Session::send_body_piece(const std::uint8_t* frame_head, Stream& stream, std::size_t length) {
  out_.add(std::string_view(reinterpret_cast<const char*>(frame_head), 9));
  const std::string_view body = stream.response_body.view();
  // The stream may close, and drop its body, before the write is done: the piece holds it.
  out_.add_piece(body.data() + stream.sent - length, length, stream.response_body.share());
}

void Session::flush() {
  write_batches();
  hold_what_waits();
  follow_deadline();
}

void Session::hold_what_waits() {
  for (const auto& stream : unsent_) {
    Stream& s = *stream;
    if (finished_ || s.closed || s.response_sent || s.body_held) continue;
    s.body_held = true;
    if (s.response_body.shared_text()) t_->hold(s.response_body.shared_text());
    else t_->hold(s.response_body.owned_size());
  }
  unsent_.clear();
  const std::size_t frames = writing_ && session_ ? nghttp2_session_get_outbound_queue_size(session_) * queued_frame_cost : 0;
  if (frames > held_frames_) t_->hold(frames - held_frames_);
  else t_->release(held_frames_ - frames);
  held_frames_ = frames;
}

void Session::release_body(Stream& stream) {
  if (!stream.body_held) return;
  stream.body_held = false;
  if (stream.response_body.shared_text()) t_->release(stream.response_body.shared_text());
  else t_->release(stream.response_body.owned_size());
}

void Session::write_batches() {
  while (!writing_ && !broken_ && !finished_ && session_) {
    if (!fill_output()) {
      t_->close();
      return;
    }
    if (out_.empty()) {
      // GOAWAY is out and every stream has ended: the reader stops.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) t_->close();
      return;
    }
    if (!out_.write_now()) {
      written(boost::asio::error::connection_reset);
      return;
    }
    if (out_.all_written()) {
      written({});  // all of it went out: the next batch, if any, in this same turn
      continue;
    }
    // The client is slow to take it: the rest when it can.
    writing_ = true;
    asio::co_spawn(strand_, out_.write_rest(),
                   [self = shared_from_this()](const std::exception_ptr& failure, error_code ec) {
                     if (failure) {
                       RecordFailure{"HTTP/2 write"}(failure);
                       ec = asio::error::no_memory;
                     }
                     self->write_done(ec);
                   });
    return;
  }
}

void Session::written(const error_code& ec) {
  writing_ = false;
  if (ec) {
    broken_ = true;
    t_->close();  // ends the reader: the pending read fails
  }
  if (read_closed_ || read_paused_) wake_.cancel();
}

void Session::write_done(const error_code& ec) {
  written(ec);
  if (!ec) flush();
}

// The connection's deadlines, looked at together: a write the client does not take, a stream
// whose body is late or whose answer its flow control holds, streams that all stand still, and
// an idle connection. Returns the next deadline.
Clock::time_point Session::watch(bool act) {
  const Limits& limits = t_->limits;
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  // Without `act`, only the earliest deadline is wanted: one already passed is simply the earliest.
  const auto due = [&](Clock::time_point when) {
    if (when <= now && act) return true;
    next = std::min(next, when);
    return false;
  };
  if (finished_ || !session_) return next;
  bool waiting_on_client = false;  // a stream the client holds up: its body, or its window
  bool reset_any = false;
  for (const auto& stream : streams_) {
    Stream& s = *stream;
    if (s.closed || s.timed_out || s.refused) continue;
    const bool wants_body = s.read_started && !s.remote_closed && !s.too_large && !s.responded;
    const bool sending = s.responded && !s.response_sent;
    if (wants_body && due(s.head_done + limits.body)) {
      s.timed_out = true;
      s.wake();
      continue;
    }
    if (sending && due(answer_deadline(s.answer_began, s.last_sent, s.sent, limits.stalled_stream, limits))) {
      s.timed_out = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
      reset_any = true;  // sent after the loop: sending closes streams, which leave streams_
      progress();  // the connection is judged again once the reset is out
      continue;
    }
    waiting_on_client = waiting_on_client || wants_body || sending;
  }
  if (reset_any) {
    flush();
    return watch(false);
  }
  if (running_handlers_ > 0) return next;  // a handler may take as long as it needs
  if (waiting_on_client) return next;  // each such stream has a deadline of its own
  if (!streams_.empty()) {
    // Streams with nothing to wait for, such as a head that never ends or a request that
    // never ends after its answer: PINGs or not, nothing moves.
    if (due(last_progress_ + limits.stalled_stream)) {
      t_->close();
      return Clock::time_point::max();
    }
  } else if (!goaway_sent_ && due(last_progress_ + limits.idle)) {
    // Nothing runs and nothing has moved: GOAWAY, and the connection ends once it is out.
    goaway_sent_ = true;
    goaway_last_stream_ = nghttp2_session_get_last_proc_stream_id(session_);
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    flush();
  }
  return next;
}

// RFC 9113 5.1.1: a client opening a stream below one it has opened is a connection error.
// nghttp2 leaves it to us, as a HEADERS frame for a stream that was opened and has closed may be
// a late trailer; only a stream that was skipped, and so never opened, is certain.
bool Session::headers_frame(std::int32_t id) {
  if (id % 2 == 0) return false;  // nghttp2 refuses these itself
  if (id > highest_stream_) {
    if (id > highest_stream_ + 2) {
      if (skipped_streams_.size() == kept_skipped_ranges) skipped_streams_.pop_front();
      skipped_streams_.emplace_back(highest_stream_ + 2, id - 2);
    }
    highest_stream_ = id;
    return false;
  }
  if (goaway_sent_ || refused_stream_ || nghttp2_session_find_stream(session_, id)) return false;
  for (const auto& [first, last] : skipped_streams_) {
    if (id < first || id > last) continue;
    // Nothing after it is taken in. Streams already opened are still answered, and GOAWAY
    // follows their answers.
    refused_stream_ = true;
    input_closed_ = true;
    if (running_handlers_ == 0) end_with_protocol_error();
    return true;
  }
  return false;
}

void Session::end_with_protocol_error() {
  refused_stream_ = false;
  submit_goaway(highest_stream_, NGHTTP2_PROTOCOL_ERROR);
  flush_soon();
}

// RFC 9113 6.8: a later GOAWAY may lower the last stream of an earlier one, never raise it. After
// a GOAWAY for an error nothing more is taken in, so that nghttp2 opens no stream beyond it and
// sends no GOAWAY of its own; once nghttp2 has failed the session, it has sent its own.
void Session::submit_goaway(std::int32_t last_stream, std::uint32_t code) {
  if (input_failed_) return;
  goaway_sent_ = true;
  input_closed_ = true;
  error_goaway_ = true;
  goaway_last_stream_ = std::min(goaway_last_stream_, std::max<std::int32_t>(last_stream, 0));
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_stream_, code, nullptr, 0);
}

void Session::begin_stream(std::int32_t id) {
  progress();
  t_->mark_busy();
  std::shared_ptr<Stream> stream;
  if (finished_streams_.empty()) {
    stream = std::make_shared<Stream>(id);
  } else {
    stream = std::move(finished_streams_.back());
    finished_streams_.pop_back();
    stream->reuse_for(id);
  }
  nghttp2_session_set_stream_user_data(session_, id, stream.get());
  if (streams_.size() - refused_streams_ >= max_concurrent_streams) {
    // Its header block is still decoded (the header table depends on it), and counted.
    stream->refused = true;
    ++refused_streams_;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    flush_soon();
  }
  streams_.push_back(std::move(stream));
}

void Session::refuse_oversized_fields(Stream& stream, bool answer) {
  if (answer) {
    Response response;
    response.status = 431;
    respond(stream, std::move(response));
  }
  submit_goaway(stream.id, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Session::request_complete(Stream& stream) {
  progress();
  stream.head_done = Clock::now();
  ++running_handlers_;
  stream.started_handler = true;
  ready_.push_back(stream.shared_from_this());
}

void Session::receive_data(std::int32_t id, const std::uint8_t* data, std::size_t size) {
  // The connection window is always given back: one stream's unread body must not stall others.
  nghttp2_session_consume_connection(session_, size);
  progress();
  Stream* stream = stream_of(session_, id);
  if (!stream) return;
  if (stream->responded || stream->too_large || stream->refused) {
    drop(*stream, size);
    return;
  }
  if (stream->read_started && size > stream->limit - stream->body.size()) {
    stream->too_large = true;
    std::string().swap(stream->body);
    stream->wake();
    drop(*stream, size);
    return;
  }
  stream->body.append(reinterpret_cast<const char*>(data), size);
  if (stream->read_started) {
    nghttp2_session_consume_stream(session_, id, size);
    stream->wake();
  } else {
    stream->unconsumed += size;
  }
}

void Session::drop(Stream& stream, std::size_t size) {
  stream.discarded += size;
  if (stream.discarded <= discard_limit) {
    nghttp2_session_consume_stream(session_, stream.id, size);
    return;
  }
  if (!stream.reset_pending) {
    stream.reset_pending = true;
    if (stream.response_sent) reset(stream);
  }
}

void Session::reset(Stream& stream) {
  // RFC 9113 8.1: after a complete answer, NO_ERROR asks the client to stop sending.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
  flush_soon();
}

void Session::response_sent(Stream& stream) {
  stream.response_sent = true;
  if (stream.reset_pending && !stream.remote_closed) reset(stream);
}

void Session::close_stream(std::int32_t id) {
  Stream* stream = stream_of(session_, id);
  if (!stream) return;
  progress();
  stream->closed = true;
  stream->wake();
  const auto at = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.get() == stream; });
  if (at != streams_.end()) {
    std::swap(*at, streams_.back());
    std::shared_ptr<Stream> ended = std::move(streams_.back());
    streams_.pop_back();
    if (ended->refused) --refused_streams_;
    release_body(*ended);
    ended->response_body = Body();  // may be the shared logs text: not pinned by a kept stream
    if (streams_.empty()) t_->mark_idle();
    // Held by nobody else (its task is done), nothing can reach it any more.
    if (ended.use_count() == 1 && finished_streams_.size() < kept_streams)
      finished_streams_.push_back(std::move(ended));
  }
}

asio::awaitable<BodyResult> Session::collect_body(Stream& s, std::size_t limit) {
  if (s.read_started) co_return body_error("the body was already read");
  s.read_started = true;
  s.limit = limit;
  for (;;) {
    if (s.too_large || s.body.size() > limit) {
      s.too_large = true;
      std::string().swap(s.body);
      co_return BodyTooLarge{};
    }
    if (s.remote_closed) co_return std::move(s.body);
    if (s.closed || !session_) co_return body_error("stream closed before the body was complete");
    if (read_closed_) co_return body_error("connection closed before the body was complete");
    if (s.unconsumed > 0) {
      nghttp2_session_consume_stream(session_, s.id, s.unconsumed);
      s.unconsumed = 0;
      flush_soon();
    }
    if (s.timed_out) co_return body_error("timed out");
    // Woken by the data, the end of the stream, or the watchdog when the body is late.
    follow_deadline();  // the body's, now that it is awaited
    if (!s.waiter) s.waiter.emplace(strand_);
    s.waiter->expires_at(Clock::time_point::max());
    co_await s.waiter->async_wait(use_nothrow);
  }
}

void Session::respond(Stream& stream, Response response) {
  if (stream.started_handler) {
    stream.started_handler = false;
    --running_handlers_;
    if (read_closed_) wake_.cancel();  // the end of the connection may wait for this answer
  }
  if (!session_) return;
  if (stream.closed || stream.responded) {
    if (refused_stream_ && running_handlers_ == 0) end_with_protocol_error();
    return;
  }
  stream.responded = true;
  stream.answer_began = stream.last_sent = Clock::now();
  // What arrived unread is dropped now, and its window given back so the client can finish.
  std::string().swap(stream.body);
  if (stream.unconsumed > 0) {
    const std::size_t held = std::exchange(stream.unconsumed, 0);
    drop(stream, held);
  }
  const unsigned status = sendable_status(response.status);
  const bool content_allowed = !status_forbids_content(status);
  char status_text[8];
  const std::string_view status_view(status_text, std::to_chars(status_text, status_text + sizeof status_text, status).ptr - status_text);
  char length_text[24];
  const std::string_view length_view(
      length_text, std::to_chars(length_text, length_text + sizeof length_text, response.body.size()).ptr - length_text);
  nghttp2_nv fields[4 + max_response_fields];
  std::size_t count = 0;
  fields[count++] = field(":status", status_view);
  if (!response.content_type.empty()) fields[count++] = field("content-type", response.content_type);
  if (content_allowed) fields[count++] = field("content-length", length_view);
  fields[count++] = field("date", current_http_date());
  for (std::size_t i = 0; i < response.fields.size() && i < max_response_fields; ++i)
    fields[count++] = field(response.fields[i].name, response.fields[i].value);  // nghttp2 copies them

  const bool send_body = content_allowed && stream.head.method() != "HEAD" && !response.body.empty();
  if (send_body) {
    stream.response_body = std::move(response.body);
    // Large enough to go out from where it is: it must then not move.
    if (stream.response_body.size() >= no_copy_threshold) stream.response_body.share();
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_response_body;
  if (nghttp2_submit_response(session_, stream.id, fields, count, send_body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  else if (send_body)
    unsent_.push_back(stream.shared_from_this());
  if (refused_stream_ && running_handlers_ == 0) end_with_protocol_error();
  flush_soon();
}

}  // namespace

asio::awaitable<void> serve_http2(Connection& connection, std::shared_ptr<const Handler> handler) {
  const auto session = std::make_shared<Session>(connection, std::move(handler));
  co_await session->run();
}

}  // namespace keso::http::detail
