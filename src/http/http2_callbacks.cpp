// The nghttp2 callbacks: free functions that find the session in their user data and the stream
// in nghttp2's stream data, and hand each event to the session.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "http/connection_buffers.hpp"
#include "http/http2_session.hpp"

namespace keso::http::detail::h2 {

namespace {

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
  if (is_request_headers(frame) && session_of(user_data).begin_stream(frame->hd.stream_id))
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
              const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
  Stream* stream = stream_of(session, frame->hd.stream_id);
  // Once a header list was too large, nothing more is decoded.
  if (!stream || session_of(user_data).input_closed()) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_size);
  const std::string_view v(reinterpret_cast<const char*>(value), value_size);
  // Counted as RFC 9113 counts a header list: name, value and 32 octets each. Trailers carry
  // nothing the handler sees, and neither does a refused stream, but both are counted.
  const bool trailer = !is_request_headers(frame);
  const bool refused = stream->phase == StreamPhase::refused;
  std::size_t& counted = trailer ? stream->trailer_bytes : stream->head_bytes;
  counted += n.size() + v.size() + 32;
  if (counted > head_limit) {
    // nghttp2 checks every field it decodes, and a block of one-byte references to a large
    // table entry would cost far beyond its size. Decoding stops here, which leaves the header
    // table unusable: the connection is done (RFC 9113 10.5.1 allows either).
    session_of(user_data).refuse_oversized_fields(*stream, !trailer && !refused);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (trailer || refused) return 0;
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
  if (frame->hd.type == NGHTTP2_RST_STREAM)  // on any stream, even one that has closed
    return session_of(user_data).count_reset() ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->remote_closed = true;
    stream->wake();
  }
  if (is_request_headers(frame) && stream->phase == StreamPhase::head) session_of(user_data).request_complete(*stream);
  return 0;
}

// nghttp2 rejected a frame: a stream it resets (a malformed request, one beyond its own stream
// limit), or the connection, which ends anyway.
int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void* user_data) {
  return session_of(user_data).count_reset() ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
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

int send_body_piece(nghttp2_session* session, nghttp2_frame* frame, const std::uint8_t* frame_head, std::size_t length,
                    nghttp2_data_source*, void* user_data) {
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (!stream) return NGHTTP2_ERR_CALLBACK_FAILURE;
  session_of(user_data).send_body_piece(frame_head, *stream, length);
  return 0;
}

}  // namespace

ssize_t read_response_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  Stream* stream = stream_of(session, stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view body = stream->response_body.view();
  const std::size_t n = std::min(length, body.size() - stream->sent);
  if (n >= no_copy_threshold && stream->response_body.is_stable()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;  // send_body_piece takes it from the body
  } else {
    std::memcpy(buffer, body.data() + stream->sent, n);
  }
  stream->sent += n;
  session_of(user_data).answer_moved(*stream);
  if (stream->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// nghttp2 copies both into every session it creates.
const nghttp2_session_callbacks* session_callbacks() {
  static nghttp2_session_callbacks* const made = [] {
    nghttp2_session_callbacks* c = nullptr;
    if (nghttp2_session_callbacks_new(&c) != 0) std::terminate();
    nghttp2_session_callbacks_set_on_begin_frame_callback(c, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(c, on_invalid_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(c, send_body_piece);
    return c;
  }();
  return made;
}

const nghttp2_option* session_options() {
  static nghttp2_option* const made = [] {
    nghttp2_option* o = nullptr;
    if (nghttp2_option_new(&o) != 0) std::terminate();
    // Window updates follow what handlers take, so an unread body keeps at most one window.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // Debian's nghttp2 counts the client's RST_STREAM itself (1,000 at once, 33 a second) and
    // past that sends GOAWAY (INTERNAL_ERROR) but goes on; the session's own rate counts more
    // and ends the connection, so nghttp2's is set where the session's always comes first.
    nghttp2_option_set_stream_reset_rate_limit(o, 2 * ResetRate::burst, 2 * ResetRate::per_second);
    return o;
  }();
  return made;
}

}  // namespace keso::http::detail::h2
