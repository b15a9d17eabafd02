#pragma once
// One HTTP/2 connection with prior knowledge. nghttp2 holds the protocol state and lives on the
// connection's strand, with memory of the session's own: bytes in with nghttp2_session_mem_recv,
// bytes out with nghttp2_session_mem_send, gathered with the response bodies (sent from where
// they are, not copied) into one write, one write in flight. Handlers run on the strand too,
// once the bytes of a read have been taken in: a ready answer is submitted at once, and a waiting
// one runs as a task of the strand that holds the session and its stream's id.
//
// The session is a local of its serving coroutine, which ends only once no write is in flight and
// every task has ended; tasks are cancelled when the connection ends.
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
  // A turn begins outside the read's own: the clock is read for it.
  void turn_begins() {
    if (!receiving_) now_ = Clock::now();
  }

  bool start();
  void finish();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> end_tasks();
  // Closes the socket: nothing more goes out, and answers still coming are not waited for.
  void close_connection();
  Stream* find_stream(std::int32_t id);

  void serve_ready_streams();
  void start_handler(Stream& stream);
  void respond(Stream& stream, Response response);
  void end_with_protocol_error();
  void submit_goaway(std::int32_t last_stream, std::uint32_t code);
  void drop(Stream& stream, std::size_t size);
  void reset(Stream& stream);

  // The deadlines: what is due now, the turn at the connection's deadline, and the next
  // deadline given to the connection after a turn.
  DeadlinesDue deadlines();
  Clock::time_point on_watch();
  void rearm();

  // The output. flush() starts a write of what nghttp2 has to send, unless one is in flight;
  // while the bytes of a read are being taken in, the read loop does it once they all are.
  // Writing, and a write the client does not take, are the connection's output's.
  void flush();
  void flush_soon() {
    if (!receiving_) flush();
  }
  void release_body(Stream& stream);
  bool fill_output();
  void write_batches();
  // What this turn could not send waits on the client: counted in the budget until it goes.
  void hold_what_waits();
  // A write ended: its buffers are free again.
  void written(const boost::system::error_code& ec);
  // The asynchronous rest of a write ended: what was queued meanwhile goes out.
  void write_done(const boost::system::error_code& ec);

  Connection* const t_;
  Output& out_;  // the connection's
  const boost::asio::any_io_executor strand_;
  const std::shared_ptr<const Handler> handler_;
  SessionMemory memory_;  // outlives session_
  nghttp2_session* session_ = nullptr;
  // Wakes the session's coroutine: the end of a write, an answer or a task while it drains or
  // ends, the end of a write while the reader waits for it.
  boost::asio::steady_timer wake_;

  SessionPhase phase_ = SessionPhase::reading;
  Ending ending_ = Ending::none;
  std::int32_t goaway_last_stream_ = INT32_MAX;  // of the GOAWAYs submitted, the lowest
  // Facts that hold beside the phase:
  bool receiving_ = false;    // the bytes of a read are being taken in: writes wait for the end
  bool in_watch_ = false;     // the turn at the deadline, which returns the next deadline itself
  bool read_paused_ = false;  // the reader waits for the write: written() wakes it
  bool peer_gone_ = false;    // the read failed otherwise than at the end of the stream
  bool closed_ = false;       // the session closed the socket (broken_ among the reasons)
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

  // Streams answered with a body this turn, held in the budget if it is still unsent at its end.
  std::vector<std::int32_t> unsent_;
  std::size_t held_frames_ = 0;
  bool writing_ = false;  // the output's rest is being written
  bool broken_ = false;   // a write failed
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
