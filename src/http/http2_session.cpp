// The HTTP/2 session's own work: its life, the reader and the writer, the handlers' turns, the
// deadlines applied, and the output.
#include "http/http2_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "http/http2_response.hpp"
#include "http/sessions.hpp"
#include "tasks/task_failures.hpp"

namespace keso::http::detail {

namespace h2 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint32_t max_concurrent_streams = 100;
// The SETTINGS that open the session: nghttp2's own, which carry nothing, become these.
constexpr std::string_view empty_settings("\0\0\0\x04\0\0\0\0\0", 9);
constexpr std::string_view opening_settings("\0\0\x06\x04\0\0\0\0\0" "\0\x03\0\0\0\x64", 15);
static_assert(max_concurrent_streams == 0x64);
// Streams nghttp2 keeps, open and closed together, so that with the 100 we serve open it still
// knows the 100 that closed last: the stream limit of SETTINGS the session submits and never
// sends (see start()).
constexpr std::uint32_t kept_streams = 2 * max_concurrent_streams;
constexpr std::string_view kept_settings("\0\0\x06\x04\0\0\0\0\0" "\0\x03\0\0\0\xC8", 15);
static_assert(kept_streams == 0xC8);
// Frames nghttp2 may have queued (resets, window updates, answers' HEADERS) while a write is
// in flight before the session stops reading: a client that sends without reading grows
// nothing but its own socket buffer.
constexpr std::size_t max_queued_frames = 64;
// What a frame waiting in nghttp2's queue costs, as the budget counts it.
constexpr std::size_t queued_frame_cost = 256;
constexpr std::size_t read_chunk = 8 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// Body bytes a stream may still send once nobody wants them (answered, or over the limit) before
// it is reset. Until then they are taken and dropped: a client still uploading when the answer
// comes may lose that answer to an early RST_STREAM (libcurl 7.88 does).
constexpr std::size_t discard_limit = 1024 * 1024;
// Ranges of skipped stream identifiers a session remembers.
constexpr std::size_t kept_skipped_ranges = 64;

asio::awaitable<void> run_answer(Session& session, std::int32_t id, asio::awaitable<Response> answer) {
  Response response;
  try {
    response = co_await std::move(answer);
  } catch (...) {
    response = internal_error();
  }
  session.answer(id, std::move(response));
}

// The completion of an answer's task: its failure is recorded, and the session lets go of the
// stream. It runs once the task's frame is done with the stream's cancellation signal.
struct AnswerTaskEnded {
  Session* session;
  std::int32_t id;
  void operator()(const std::exception_ptr& failure) const noexcept {
    RecordFailure{"HTTP/2 answer"}(failure);
    session->task_ended(id);
  }
};

}  // namespace

asio::awaitable<BodyResult> StreamBody::read_all(std::size_t limit) {
  if (!session_) co_return body_error("no body");
  co_return co_await session_->collect_body(id_, limit);
}

Session::Session(Connection& connection, std::shared_ptr<const Handler> handler)
    : t_(&connection),
      out_(connection.output()),
      strand_(connection.executor()),
      handler_(std::move(handler)),
      writer_wake_(strand_, Clock::time_point::max()),
      reader_wake_(strand_, Clock::time_point::max()) {}

Session::~Session() {
  t_->on_deadline(nullptr);
  t_->on_end_waits(nullptr);
  if (session_) nghttp2_session_del(session_);
}

// ---- Life

bool Session::start() {
  if (nghttp2_session_server_new3(&session_, session_callbacks(), this, session_options(), memory_.allocator()) != 0) {
    session_ = nullptr;
    return false;
  }
  // The stream limit is announced but not given to nghttp2, which would end the connection for
  // a stream beyond it once the client acknowledged it; RFC 9113 5.1.2 makes that a stream
  // error, and begin_stream refuses it.
  //
  // nghttp2 keeps closed streams, to tell a frame on a stream the client has closed (a
  // connection error, RFC 9113 5.1) from one that may have crossed our own RST_STREAM (ignored),
  // as many as its stream limit leaves room for, and without a limit all of them. The second
  // SETTINGS gives it one: never sent, never acknowledged, so nghttp2 keeps it as pending, which
  // bounds what it keeps and refuses streams beyond it (REFUSED_STREAM), but never applies it.
  const nghttp2_settings_entry kept{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kept_streams};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0) == 0 &&
         nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &kept, 1) == 0;
}

// The writer first, so that the opening SETTINGS go out before anything the client sent is taken
// in. Once the client sends no more (or the session wants no more), the reader ends, what is
// queued goes out and the writer ends too. The connection's deadline calls deadline_passed at
// each deadline.
asio::awaitable<void> Session::run() {
  using namespace asio::experimental::awaitable_operators;
  now_ = last_progress_ = Clock::now();
  std::exception_ptr failure;
  if (start()) {
    t_->on_deadline([this] { return deadline_passed(); });
    t_->on_end_waits([this] { end_waits(); });
    t_->mark_idle();
    // A loop that fails cancels the other; the failure is the connection's once its tasks end.
    try {
      co_await (write_loop() && read_loop());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  finish();
  co_await end_tasks();
  if (failure) std::rethrow_exception(failure);
}

void Session::finish() {
  phase_ = SessionPhase::finished;
  t_->on_deadline(nullptr);
  t_->on_end_waits(nullptr);
  while (!table_.none_open()) {
    Stream& stream = *table_.open_streams().back();
    stream.wake();
    table_.close(stream);
  }
  ready_.clear();
  unsent_.clear();
  if (session_) nghttp2_session_del(session_);
  session_ = nullptr;
  // What the connection held goes now, even while tasks still run.
  queued_frames_cost_ = 0;
  t_->release_everything();
  t_->close();
}

// Tasks still running are asked to end (a hub command that cannot be cancelled runs to its own
// end), and awaited: they refer to the session.
asio::awaitable<void> Session::end_tasks() {
  // By index: what a cancellation does runs later, but the table is not assumed to stay put.
  for (std::size_t i = 0; i < table_.in_use_streams().size(); ++i) {
    Stream& stream = *table_.in_use_streams()[i];
    if (stream.task_running) stream.cancel->emit(asio::cancellation_type::terminal);
  }
  while (running_tasks_ > 0) co_await writer_wake_.async_wait(use_nothrow);  // task_ended() wakes it
}

Stream* Session::find_stream(std::int32_t id) {
  if (session_)
    if (Stream* stream = stream_of(session_, id)) return stream;
  return table_.find_in_use(id);
}

asio::awaitable<void> Session::read_loop() {
  boost::beast::flat_buffer& in = t_->in();
  while (link_ < Link::closed && !input_closed()) {
    if (in.size() > 0) {
      const auto data = in.cdata();
      now_ = Clock::now();
      const ssize_t used =
          nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data.data()), data.size());
      in.consume(in.size());
      // Our callbacks fail only where the session has decided the end itself.
      if (used < 0 && used != NGHTTP2_ERR_CALLBACK_FAILURE) ending_ = Ending::failed;
      serve_ready_streams();
      turn_ended();
      if (used < 0 || input_closed()) break;  // whatever nghttp2 queued still goes out
      // The writer goes first: with this read's answers out, the next read may find the client's
      // next request at once, rather than find nothing and wait for it.
      if (writer_ == Writer::sending) co_await reader_wake_.async_wait(use_nothrow);
    }
    if (!nghttp2_session_want_read(session_)) break;
    // A client that sends without reading (a flood of streams to reset, say) is not read from
    // while what it caused waits to be written.
    bool stop = false;
    while (!stop && writer_ == Writer::writing &&
           nghttp2_session_get_outbound_queue_size(session_) > max_queued_frames) {
      co_await reader_wake_.async_wait(use_nothrow);  // the writer wakes it when the write ends
      const auto state = co_await asio::this_coro::cancellation_state;
      stop = link_ >= Link::closed || state.cancelled() != asio::cancellation_type::none;
    }
    if (stop) break;
    const error_code ec = co_await t_->read_some(read_chunk);
    if (ec) {
      if (ec != asio::error::eof) lose(Link::client_gone);
      break;
    }
  }
  stop_reading();
}

void Session::stop_reading() {
  phase_ = SessionPhase::draining;
  for (const auto& stream : table_.open_streams()) {
    stream->wake();  // a body still to come never will
    // A client that has ended its side cannot be told from one that has gone: a waiting answer
    // is given now rather than kept to its deadline.
    if (stream->wait_bytes > 0) stream->cancel->emit(asio::cancellation_type::terminal);
  }
  wake_writer();
}

asio::awaitable<void> Session::write_loop() {
  while (link_ < Link::closed) {
    if (!fill_output()) {
      close_connection();
      break;
    }
    if (out_.empty()) {
      // GOAWAY is out and every stream has ended: the reader stops.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        close_connection();
        break;
      }
      count_what_waits();
      rearm();
      if (!output_wanted()) break;
      reader_wake_.cancel();  // the reader may wait for this pass
      writer_ = Writer::waiting;
      co_await writer_wake_.async_wait(use_nothrow);  // wake_writer()
      writer_ = Writer::sending;
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
      now_ = Clock::now();
      continue;
    }
    if (!out_.write_now()) {
      lose(Link::broken);
      break;
    }
    if (out_.all_written()) continue;  // all of it went out: the next batch, if any, at once
    // The client is slow to take it: the rest when it can, while the reader goes on.
    writer_ = Writer::writing;
    count_what_waits();
    rearm();
    reader_wake_.cancel();  // the reader may wait for this pass
    const error_code ec = co_await write_rest();
    writer_ = Writer::sending;
    now_ = Clock::now();
    reader_wake_.cancel();  // the reader may wait for this write
    if (ec) {
      lose(Link::broken);
      break;
    }
  }
  writer_ = Writer::ended;
  count_what_waits();
  reader_wake_.cancel();
}

asio::awaitable<error_code> Session::write_rest() {
  try {
    co_return co_await out_.write_rest();
  } catch (...) {
    RecordFailure{"HTTP/2 write"}(std::current_exception());
  }
  co_return asio::error::no_memory;
}

// A closed socket ends the reader: its pending read fails.
void Session::lose(Link link) {
  link_ = std::max(link_, link);
  if (link >= Link::closed) t_->close();
}

void Session::turn_ended() {
  if (writer_ != Writer::writing) {
    wake_writer();
    return;
  }
  count_what_waits();
  rearm();
}

// ---- Streams and their handlers

void Session::serve_ready_streams() {
  // By index: a handler that answers at once adds nothing here, but a vector may not be walked
  // while it could grow.
  for (std::size_t i = 0; i < ready_.size(); ++i) start_handler(*ready_[i]);
  ready_.clear();
}

void Session::start_handler(Stream& s) {
  if (!s.open() || !session_) {
    respond(s, Response{});  // only counts it answered
    table_.let_go(s);
    return;
  }
  s.body_source = StreamBody(*this, s.id);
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
  asio::awaitable<Response> task;
  if (auto* waiting = std::get_if<WaitingAnswer>(&answer)) {
    const std::size_t bytes = s.head.held_bytes();
    if (ending_ != Ending::none || !t_->admit_wait(bytes)) {
      respond(s, std::move(waiting->at_once));
      return;
    }
    s.wait_bytes = bytes;
    task = std::move(waiting->wait);
  } else {
    task = std::move(std::get<asio::awaitable<Response>>(answer));
  }
  // The task may run, and even end, before co_spawn returns: the stream is not touched after.
  if (!s.cancel) s.cancel = std::make_unique<asio::cancellation_signal>();
  s.task_running = true;
  ++running_tasks_;
  const std::int32_t id = s.id;
  asio::co_spawn(strand_, run_answer(*this, id, std::move(task)),
                 asio::bind_cancellation_slot(s.cancel->slot(), AnswerTaskEnded{this, id}));
}

// The server needs this connection's descriptor for a new client: its waiting answers are given
// now, and the connection ends once they are out (GOAWAY: no new stream is taken).
void Session::end_waits() {
  turn_begins();
  // By index: what a cancellation does runs later, but the table is not assumed to stay put.
  for (std::size_t i = 0; i < table_.open_streams().size(); ++i) {
    Stream& stream = *table_.open_streams()[i];
    if (stream.wait_bytes > 0) stream.cancel->emit(asio::cancellation_type::terminal);
  }
  if (ending_ == Ending::none && session_ && output_wanted()) {
    ending_ = Ending::idle;
    goaway_last_stream_ = highest_stream_ < 0 ? 0 : highest_stream_;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_stream_, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  turn_ended();
}

void Session::answer(std::int32_t id, Response response) {
  turn_begins();
  if (Stream* stream = find_stream(id)) respond(*stream, std::move(response));
  turn_ended();
}

void Session::task_ended(std::int32_t id) {
  --running_tasks_;
  if (Stream* stream = find_stream(id)) {
    stream->task_running = false;
    if (stream->wait_bytes > 0) t_->wait_ended(std::exchange(stream->wait_bytes, 0));
    const bool unanswered = stream->answer_due;  // it ended by a failure of its own: not waited for
    if (unanswered) {
      stream->answer_due = false;
      --running_handlers_;
    }
    table_.let_go(*stream);
    if (unanswered) {
      if (ending_ == Ending::refusing && running_handlers_ == 0) end_with_protocol_error();
      turn_ended();
    }
  }
  if (phase_ == SessionPhase::finished) writer_wake_.cancel();  // end_tasks() may wait for this one
}

void Session::respond(Stream& stream, Response response) {
  // Once nothing more is read, the writer may wait for this answer: its caller ends the turn.
  const bool goes_out = output_wanted();
  if (stream.answer_due) {
    stream.answer_due = false;
    --running_handlers_;
  }
  if (!session_ || !goes_out) return;
  if (stream.phase == StreamPhase::closed || stream.phase == StreamPhase::answering ||
      stream.phase == StreamPhase::answered) {
    if (ending_ == Ending::refusing && running_handlers_ == 0) end_with_protocol_error();
    return;
  }
  stream.phase = StreamPhase::answering;
  stream.answer_began = stream.last_sent = now_;
  // What arrived unread is dropped now, and its window given back so the client can finish.
  if (stream.policy != BodyPolicy::reset) stream.policy = BodyPolicy::drop;
  std::string().swap(stream.body);
  if (stream.unconsumed > 0) drop(stream, std::exchange(stream.unconsumed, 0));
  const std::size_t length = response.body.size();
  const bool send_body = content_allowed(response) && stream.head.method() != "HEAD" && length > 0;
  if (send_body) {
    stream.response_body = std::move(response.body);
    // Large enough to go out from where it is: it must then not move.
    if (stream.response_body.size() >= no_copy_threshold) stream.response_body.share();
  }
  nghttp2_data_provider provider{};
  provider.read_callback = read_response_body;
  if (submit_response(session_, stream.id, response, length, send_body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  else if (send_body)
    unsent_.push_back(stream.id);
  if (ending_ == Ending::refusing && running_handlers_ == 0) end_with_protocol_error();
}

asio::awaitable<BodyResult> Session::collect_body(std::int32_t id, std::size_t limit) {
  turn_begins();
  // Its task has the stream: it stays where it is until the task ends.
  Stream* const found = find_stream(id);
  if (!found) co_return body_error("stream closed before the body was complete");
  Stream& s = *found;
  if (s.policy != BodyPolicy::keep) co_return body_error("the body was already read");
  s.policy = BodyPolicy::take;
  s.limit = limit;
  if (s.phase == StreamPhase::handler) s.phase = StreamPhase::body;
  rearm();  // the body's deadline
  for (;;) {
    if (s.policy != BodyPolicy::take || s.body.size() > limit) {
      if (s.policy == BodyPolicy::take) s.policy = BodyPolicy::drop;
      std::string().swap(s.body);
      co_return BodyTooLarge{};
    }
    if (s.remote_closed) co_return std::move(s.body);
    if (!s.open() || !session_) co_return body_error("stream closed before the body was complete");
    if (phase_ != SessionPhase::reading) co_return body_error("connection closed before the body was complete");
    if (s.unconsumed > 0) {
      nghttp2_session_consume_stream(session_, s.id, s.unconsumed);
      s.unconsumed = 0;
      wake_writer();  // the window update
    }
    if (s.timed_out) co_return body_error("timed out");
    // Woken by the data, the end of the stream, or the connection's deadline when the body is late.
    if (!s.waiter) s.waiter.emplace(strand_);
    s.waiter->expires_at(Clock::time_point::max());
    co_await s.waiter->async_wait(use_nothrow);
    turn_begins();
  }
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
  if (ending_ != Ending::none || nghttp2_session_find_stream(session_, id)) return false;
  for (const auto& [first, last] : skipped_streams_) {
    if (id < first || id > last) continue;
    // Nothing after it is taken in. Streams already opened are still answered, and GOAWAY
    // follows their answers.
    ending_ = Ending::refusing;
    if (running_handlers_ == 0) end_with_protocol_error();
    return true;
  }
  return false;
}

void Session::end_with_protocol_error() {
  if (!session_) return;  // a task that ends after the session
  submit_goaway(highest_stream_, NGHTTP2_PROTOCOL_ERROR);
  wake_writer();
}

// RFC 9113 6.8: a later GOAWAY may lower the last stream of an earlier one, never raise it. After
// a GOAWAY for an error nothing more is taken in, so that nghttp2 opens no stream beyond it and
// sends no GOAWAY of its own; once nghttp2 has failed the session, it has sent its own.
void Session::submit_goaway(std::int32_t last_stream, std::uint32_t code) {
  if (ending_ == Ending::failed) return;
  ending_ = Ending::error;
  goaway_last_stream_ = std::min(goaway_last_stream_, std::max<std::int32_t>(last_stream, 0));
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goaway_last_stream_, code, nullptr, 0);
}

bool Session::begin_stream(std::int32_t id) {
  progress();
  t_->mark_busy();
  const std::size_t serving = table_.open_streams().size() - refused_streams_;
  Stream& stream = table_.open(id);
  nghttp2_session_set_stream_user_data(session_, id, &stream);
  if (serving < max_concurrent_streams) return false;
  // Its header block is still decoded (the header table depends on it), and counted.
  stream.phase = StreamPhase::refused;
  stream.policy = BodyPolicy::drop;
  ++refused_streams_;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  wake_writer();
  return count_reset();
}

// Nothing more is taken in, so that the client's bytes cost no more than the GOAWAY.
bool Session::count_reset() {
  if (reset_rate_.allow(now_)) return false;
  submit_goaway(highest_stream_, NGHTTP2_ENHANCE_YOUR_CALM);
  return true;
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
  stream.head_done = now_;
  stream.phase = StreamPhase::handler;
  stream.answer_due = true;
  ++running_handlers_;
  ready_.push_back(&stream);
}

void Session::receive_data(std::int32_t id, const std::uint8_t* data, std::size_t size) {
  // The connection window is always given back: one stream's unread body must not stall others.
  nghttp2_session_consume_connection(session_, size);
  progress();
  Stream* stream = stream_of(session_, id);
  if (!stream) return;
  if (stream->policy == BodyPolicy::drop || stream->policy == BodyPolicy::reset) {
    drop(*stream, size);
    return;
  }
  if (stream->policy == BodyPolicy::take && size > stream->limit - stream->body.size()) {
    stream->policy = BodyPolicy::drop;
    std::string().swap(stream->body);
    stream->wake();
    drop(*stream, size);
    return;
  }
  stream->body.append(reinterpret_cast<const char*>(data), size);
  if (stream->policy == BodyPolicy::take) {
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
  if (stream.policy != BodyPolicy::reset) {
    stream.policy = BodyPolicy::reset;
    if (stream.phase == StreamPhase::answered) reset(stream);
  }
}

void Session::reset(Stream& stream) {
  // RFC 9113 8.1: after a complete answer, NO_ERROR asks the client to stop sending.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
  wake_writer();
}

void Session::answer_moved(Stream& stream) {
  stream.last_sent = now_;
  if (stream.body_counted) t_->output_moved();
  progress();
}

void Session::response_sent(Stream& stream) {
  if (stream.phase != StreamPhase::answering) return;
  stream.phase = StreamPhase::answered;
  if (stream.policy == BodyPolicy::reset && !stream.remote_closed) reset(stream);
}

void Session::close_stream(std::int32_t id) {
  Stream* stream = stream_of(session_, id);
  if (!stream) return;
  progress();
  if (stream->phase == StreamPhase::refused) --refused_streams_;
  stream->wake();
  // A waiting answer can no longer go out: what it holds is given back now, not at its deadline.
  if (stream->wait_bytes > 0) stream->cancel->emit(asio::cancellation_type::terminal);
  release_body(*stream);
  table_.close(*stream);  // kept while its handler has it
  if (table_.none_open()) t_->mark_idle();
}

// ---- Deadlines

DeadlinesDue Session::deadlines() {
  const auto open = table_.open_streams();
  clocks_.clear();
  for (const auto& stream : open) clocks_.push_back(clock_of(*stream));
  dues_.resize(clocks_.size());
  SessionClock session;
  session.running_handlers = running_handlers_;
  session.streams_open = !open.empty();
  session.may_goaway = ending_ == Ending::none;
  session.last_progress = last_progress_;
  return deadlines_due(session, clocks_, dues_, t_->limits(), now_);
}

// The connection's deadline has passed: what is due is done, and the next deadline returned.
Clock::time_point Session::deadline_passed() {
  if (phase_ == SessionPhase::finished || !output_wanted()) return Clock::time_point::max();
  now_ = Clock::now();
  DeadlinesDue due = deadlines();
  if (!due.any) return due.next;
  const auto open = table_.open_streams();
  for (std::size_t i = 0; i < open.size(); ++i) {
    Stream& s = *open[i];
    if (dues_[i] == StreamDue::body_late) {
      s.timed_out = true;
      s.wake();
    } else if (dues_[i] == StreamDue::answer_late) {
      s.timed_out = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
      progress();  // the connection is judged again once the reset is out
    }
  }
  if (due.close) {
    close_connection();
    return Clock::time_point::max();
  }
  if (due.goaway) {
    // Nothing runs and nothing has moved: GOAWAY, and the connection ends once it is out.
    ending_ = Ending::idle;
    goaway_last_stream_ = nghttp2_session_get_last_proc_stream_id(session_);
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  }
  wake_writer();
  // The writer re-arms the deadlines once the resets or the GOAWAY are out, from what is left
  // then; while a write is in flight, they are judged from what is left now.
  if (writer_ == Writer::sending) return Clock::time_point::max();
  due = deadlines();
  return due.any ? now_ : due.next;
}

// After a turn: the connection sleeps until the next deadline, or wakes at once for one now due.
void Session::rearm() {
  if (phase_ == SessionPhase::finished) return;
  const DeadlinesDue due = deadlines();
  t_->expire_at(due.any ? now_ : due.next);
}

// ---- Output

void Session::count_what_waits() {
  for (const std::int32_t id : unsent_) {
    Stream* s = session_ ? stream_of(session_, id) : nullptr;
    if (!s || s->phase != StreamPhase::answering || s->body_counted) continue;
    s->body_counted = true;
    if (s->response_body.shared_text()) t_->hold(s->response_body.shared_text());
    else t_->hold(s->response_body.owned_size());
  }
  unsent_.clear();
  const std::size_t frames =
      writer_ == Writer::writing && session_ ? nghttp2_session_get_outbound_queue_size(session_) * queued_frame_cost : 0;
  if (frames > queued_frames_cost_) t_->hold(frames - queued_frames_cost_);
  else t_->release(queued_frames_cost_ - frames);
  queued_frames_cost_ = frames;
}

void Session::release_body(Stream& stream) {
  if (!stream.body_counted) return;
  stream.body_counted = false;
  if (stream.response_body.shared_text()) t_->release(stream.response_body.shared_text());
  else t_->release(stream.response_body.owned_size());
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
    if (opening_frames_ < 2) {
      // nghttp2's first frames are the two SETTINGS of start(): the client sees the first as
      // the opening ones, and its ACK of them settles nghttp2's; the second is never sent.
      const std::string_view submitted = opening_frames_++ == 0 ? empty_settings : kept_settings;
      if (text.size() - at != submitted.size() || text.compare(at, submitted.size(), submitted) != 0) return false;
      if (submitted == empty_settings) text.replace(at, submitted.size(), opening_settings);
      else text.resize(at);
    }
  }
  return true;
}

void Session::send_body_piece(const std::uint8_t* frame_head, Stream& stream, std::size_t length) {
  out_.add(std::string_view(reinterpret_cast<const char*>(frame_head), 9));
  const std::string_view body = stream.response_body.view();
  // The stream may close, and drop its body, before the write is done: the piece keeps it.
  out_.add_piece(body.data() + stream.sent - length, length, stream.response_body.share());
}

}  // namespace h2

// The session is a local of this frame: nothing else owns it.
boost::asio::awaitable<void> serve_http2(Connection& connection, std::shared_ptr<const Handler> handler) {
  h2::Session session(connection, std::move(handler));
  co_await session.run();
}

}  // namespace keso::http::detail
