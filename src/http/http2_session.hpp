#pragma once
// One HTTP/2 connection with prior knowledge. nghttp2 keeps the protocol state and lives on the
// connection's strand, with memory of the session's own. Two loops serve it, joined: the reader
// takes bytes in with nghttp2_session_mem_recv and starts the handlers of the requests that
// completed; the writer drains nghttp2_session_mem_send, gathered with the response bodies (sent
// from where they are, not copied) into one write, one write in flight, and sleeps when nghttp2
// has nothing to send. Neither calls the other: whatever gives the writer work (a callback, an
// answer, a deadline) wakes it, and it looks for itself. A ready answer is submitted at once; a
// waiting one runs as a task of the strand that has the session and its stream's id.
//
// The session is a local of its serving coroutine, which ends only once both loops have ended
// (so no write is in flight) and every task has ended; tasks are cancelled when the connection
// ends.
#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http2_deadlines.hpp"
#include "http/http2_reset_rate.hpp"
#include "http/http2_stream.hpp"
#include "http/session_memory.hpp"
#include "http/connection.hpp"

namespace keso::http::detail::h2 {

// How far the session has come; it only moves down this list.
enum class SessionPhase {
  reading,   // the read loop takes in what the client sends
  draining,  // nothing more is read: what is queued goes out, and so do the answers still coming
  finished,  // nghttp2's session is gone; the tasks still running are cancelled and awaited
};

// What has become of the socket; it only moves down this list.
enum class Link {
  open,
  client_gone,  // a read failed otherwise than at the end of the stream: answers are not waited for
  closed,       // the session closed the socket: nothing more goes out or comes in
  broken,       // a write failed, and the socket was closed for it
};

// What the writer is doing.
enum class Writer {
  sending,  // it runs: it takes what nghttp2 has and writes what the socket takes at once
  waiting,  // nghttp2 had nothing more: it sleeps until woken
  writing,  // the client is slow to take a write: its rest is in flight
  ended,
};

// How the connection is being ended by either side, if it is; it only moves down this list.
enum class Ending {
  none,
  idle,      // GOAWAY(NO_ERROR) for an idle connection is submitted; input is still taken in
  refusing,  // a stream below one already opened came: nothing more is taken in, and
             // GOAWAY(PROTOCOL_ERROR) follows once the running handlers have answered
  error,     // a GOAWAY for an error is submitted: nothing more is taken in
  failed,    // nghttp2 failed the session, with a GOAWAY of its own
};

class Session {
 public:
  Session(Connection& connection, std::shared_ptr<const Handler> handler);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Serves the connection until it ends and nothing refers to the session any more.
  boost::asio::awaitable<void> run();

  // For the tasks of waiting answers, which name their stream by id.
  void answer(std::int32_t id, Response response);
  // Gives the waiting answers now and ends the connection once they are out.
  void end_waits();
  boost::asio::awaitable<BodyResult> collect_body(std::int32_t id, std::size_t limit);
  void task_ended(std::int32_t id);

  // For the nghttp2 callbacks, on the strand inside mem_recv / mem_send.
  // True when the connection ends here: nghttp2 must take nothing more.
  bool headers_frame(std::int32_t id);
  bool input_closed() const { return ending_ == Ending::refusing || ending_ == Ending::error; }
  bool begin_stream(std::int32_t id);
  // A stream was reset because of what the client sent: its RST_STREAM, or a stream refused or
  // rejected. Past the reset rate, GOAWAY (ENHANCE_YOUR_CALM), and the connection ends here.
  bool count_reset();
  void refuse_oversized_fields(Stream& stream, bool answer);
  void request_complete(Stream& stream);
  void receive_data(std::int32_t id, const std::uint8_t* data, std::size_t size);
  void close_stream(std::int32_t id);
  // Bytes of the stream's answer went into the output.
  void answer_moved(Stream& stream);
  void response_sent(Stream& stream);
  void send_body_piece(const std::uint8_t* frame_head, Stream& stream, std::size_t length);

 private:
  // A stream moved: it opened, its head or body came, its answer went out, or it closed.
  void progress() { last_progress_ = now_; }
  // A turn begins outside the loops: the clock is read for it.
  void turn_begins() { now_ = Clock::now(); }
  // A turn outside the writer changed what it sends or what the deadlines are: the writer looks
  // again, and re-arms the deadlines after. While a write is in flight it cannot, and what waits
  // is counted and the deadlines re-armed here.
  void turn_ended();
  // The writer looks again at what nghttp2 has to send, and at whether it is done.
  void wake_writer() {
    if (writer_ != Writer::waiting) return;
    writer_ = Writer::sending;
    writer_wake_.cancel();
  }

  bool start();
  void finish();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  // Nothing more is read: bodies still to come never will, and waiting answers are given now.
  void stop_reading();
  // The rest of a write, once the client takes it; returns what ended it.
  boost::asio::awaitable<boost::system::error_code> write_rest();
  boost::asio::awaitable<void> end_tasks();
  // Once nothing more is read: answers being worked out still go out, unless the connection has
  // failed or been ended for an error.
  bool answers_coming() const {
    return running_handlers_ > 0 && link_ == Link::open && ending_ != Ending::error && ending_ != Ending::failed;
  }
  // Whether what is submitted now still goes out. Once it is false the writer only sends what
  // nghttp2 has queued already, and ends: an answer or a GOAWAY that comes before that last pass
  // is not added to it.
  bool output_wanted() const { return phase_ == SessionPhase::reading || answers_coming(); }
  // Closes the socket: nothing more goes out, and answers still coming are not waited for.
  void close_connection() { lose(Link::closed); }
  void lose(Link link);
  Stream* find_stream(std::int32_t id);

  void serve_ready_streams();
  void start_handler(Stream& stream);
  void respond(Stream& stream, Response response);
  void end_with_protocol_error();
  void submit_goaway(std::int32_t last_stream, std::uint32_t code);
  void drop(Stream& stream, std::size_t size);
  void reset(Stream& stream);

  // The deadlines: what is due now, the turn at the connection's deadline, which returns the next
  // one itself, and the next deadline given to the connection after any other turn.
  DeadlinesDue deadlines();
  Clock::time_point deadline_passed();
  void rearm();

  // The output: what nghttp2 has to send, into the connection's output (false: the session
  // cannot go on).
  bool fill_output();
  void release_body(Stream& stream);
  // What the writer could not send waits on the client: counted in the budget until it goes.
  void count_what_waits();

  Connection* const t_;
  Output& out_;  // the connection's
  const boost::asio::any_io_executor strand_;
  const std::shared_ptr<const Handler> handler_;
  SessionMemory memory_;  // outlives session_
  nghttp2_session* session_ = nullptr;
  // The writer sleeps on this while it waits (and, once the loops have ended, end_tasks() for
  // the tasks); the reader on the other while it waits for a write to end. Both never expire:
  // they are cancelled to wake their sleeper.
  boost::asio::steady_timer writer_wake_;
  boost::asio::steady_timer reader_wake_;

  SessionPhase phase_ = SessionPhase::reading;
  Ending ending_ = Ending::none;
  Link link_ = Link::open;
  Writer writer_ = Writer::sending;
  std::int32_t goaway_last_stream_ = INT32_MAX;  // of the GOAWAYs submitted, the lowest
  int opening_frames_ = 0;  // of the two SETTINGS start() submits, those nghttp2 has sent

  StreamTable table_;
  std::size_t refused_streams_ = 0;  // among the open streams
  ResetRate reset_rate_;
  std::size_t running_handlers_ = 0;  // streams whose answer is due
  std::size_t running_tasks_ = 0;
  // Streams whose request head is complete, handled once the read has been taken in; the table
  // keeps them (their answer is due).
  std::vector<Stream*> ready_;
  // Client stream identifiers: the highest seen, and the ranges skipped below it, which are
  // closed without ever having been opened (the most recent ones; older ones are forgotten).
  std::int32_t highest_stream_ = -1;
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_streams_;

  // The clock, read once where a turn begins.
  Clock::time_point now_;
  Clock::time_point last_progress_;  // of any stream; PINGs and the like do not count
  std::vector<StreamClock> clocks_;  // of the open streams, for deadlines()
  std::vector<StreamDue> dues_;

  // Streams answered with a body since the writer last looked, counted in the budget if it is
  // still unsent then.
  std::vector<std::int32_t> unsent_;
  std::size_t queued_frames_cost_ = 0;  // counted in the budget for nghttp2's queue during a write
};

inline Stream* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

// The callbacks and options every session is created with, and the reader of an answer's body
// (http2_callbacks.cpp).
const nghttp2_session_callbacks* session_callbacks();
const nghttp2_option* session_options();
ssize_t read_response_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source, void* user_data);

}  // namespace keso::http::detail::h2
