// fetch_multiplexed: a small blocking HTTP/2 client over nghttp2's client session.
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "raw_socket.hpp"

namespace keso::test {

namespace {

using Clock = std::chrono::steady_clock;

// The address of each Exchange is given to nghttp2 as stream user data and as the body source, so
// client.exchanges must not be resized after submission.
struct Exchange {
  std::size_t index = 0;
  std::string body_to_send;
  std::size_t sent = 0;
  FetchResult result;
  // Set on END_STREAM; on_close uses it to tell a completed stream from one cut short.
  bool answered = false;  // a complete response arrived
};

struct Client {
  std::vector<Exchange> exchanges;
  // on_close fills this from inside nghttp2 calls and the main loop drains it, so on_done never
  // runs inside an nghttp2 callback.
  std::vector<std::size_t> finished;  // completed, not yet reported
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Exchange* exchange_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, id));
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
              const std::uint8_t* value, std::size_t value_size, std::uint8_t, void*) {
  Exchange* e = exchange_of(session, frame->hd.stream_id);
  // Frames on streams without an Exchange attached are ignored.
  if (!e) return 0;
  const std::string n(reinterpret_cast<const char*>(name), name_size);
  const std::string v(reinterpret_cast<const char*>(value), value_size);
  if (n == ":status")
    e->result.status = std::stol(v);
  else
    e->result.fields.emplace_back(n, v);
  return 0;
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // END_STREAM on DATA or on HEADERS (trailers included) marks the answer complete before the
  // stream closes.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    if (Exchange* e = exchange_of(session, frame->hd.stream_id)) e->answered = true;
  return 0;
}

int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size, void*) {
  if (Exchange* e = exchange_of(session, id)) e->result.body.append(reinterpret_cast<const char*>(data), size);
  return 0;
}

int on_close(nghttp2_session* session, std::int32_t id, std::uint32_t code, void* user) {
  Exchange* e = exchange_of(session, id);
  if (!e) return 0;
  // The code is whatever the stream closed with. A reset after a complete answer leaves error
  // empty, because answered is already set.
  if (!e->answered) e->result.error = "stream closed without a complete answer (error code " + std::to_string(code) + ")";
  // Every closed exchange is queued, whether or not it was answered.
  static_cast<Client*>(user)->finished.push_back(e->index);
  return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* e = static_cast<Exchange*>(source->ptr);
  // Never copies past the remaining body. An empty body gives 0 bytes with EOF on the first call.
  const std::size_t n = std::min(length, e->body_to_send.size() - e->sent);
  std::memcpy(buffer, e->body_to_send.data() + e->sent, n);
  e->sent += n;
  // The EOF flag ends the stream with this DATA frame.
  if (e->sent == e->body_to_send.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  // The pair points into the strings without copying them. nghttp2_submit_request copies the
  // pairs, so fields may be destroyed after each loop iteration.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

bool send_pending(nghttp2_session* session, std::intptr_t socket) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // Each call yields the next chunk of serialised frames. 0 means nothing is pending, and a
    // negative value is a session error.
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    std::size_t done = 0;
    // Partial sends are resumed. would_block waits up to 30 s for the socket to become writable,
    // and any other status gives up.
    while (done < static_cast<std::size_t>(n)) {
      const detail::IoResult r = detail::send_some(socket, reinterpret_cast<const char*>(data) + done, static_cast<std::size_t>(n) - done);
      if (r.status == detail::IoStatus::data)
        done += r.size;
      else if (r.status != detail::IoStatus::would_block || !detail::wait_writable(socket, std::chrono::seconds(30)))
        return false;
    }
  }
}

}  // namespace

MultiplexedResults fetch_multiplexed(std::string_view host, std::uint16_t port, const std::vector<FetchRequest>& requests,
                                     const std::function<void(std::size_t, const FetchResult&)>& on_done) {
  Client client;
  // Sized once, before any pointer to an element is handed out.
  client.exchanges.resize(requests.size());
  MultiplexedResults out;
  // Leaves alone the exchanges that were answered and those that already hold an error, such as a
  // failed submission.
  const auto fail_all = [&](const std::string& why) {
    for (Exchange& e : client.exchanges)
      if (e.result.error.empty() && !e.answered) e.result.error = why;
  };

  const std::intptr_t socket = detail::connect_loopback(port);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &client);
  nghttp2_session_callbacks_del(callbacks);

  const std::string authority = std::string(host) + ":" + std::to_string(port);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const FetchRequest& request = requests[i];
    Exchange& e = client.exchanges[i];
    e.index = i;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", request.method}, {":scheme", "http"}, {":authority", authority}, {":path", request.target}};
    for (const std::string& line : request.headers) {
      // The first ':' or ';' ends the name, following curl's syntax. "Accept:" is skipped as a
      // removal, while "Accept;" sends accept with an empty value.
      const std::size_t colon = line.find_first_of(":;");
      if (colon == std::string::npos) continue;
      const std::string value(trim(std::string_view(line).substr(colon + 1)));
      if (line[colon] == ':' && value.empty()) continue;  // curl's way of removing a field
      fields.emplace_back(lower(trim(std::string_view(line).substr(0, colon))), value);
    }
    if (request.body) {
      e.body_to_send = *request.body;
      // Content-Length comes from the body size, so an empty body sends "0".
      fields.emplace_back("content-length", std::to_string(e.body_to_send.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = &e;
    provider.read_callback = read_body;
    const std::int32_t id =
        nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), request.body ? &provider : nullptr, &e);
    if (id < 0) e.result.error = nghttp2_strerror(id);
  }

  // The first request's timeout bounds the whole exchange. An empty list gets an immediate
  // deadline and never enters the loop.
  const auto deadline = Clock::now() + std::chrono::milliseconds(requests.empty() ? 0 : requests.front().timeout_ms);
  if (socket == detail::no_socket) fail_all("cannot connect");
  // A SETTINGS frame with no entries announces the default settings.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  // Each round flushes output, reports finished streams, checks the deadline, waits up to 100 ms
  // for input and feeds it to the session.
  while (socket != detail::no_socket && out.completion_order.size() < requests.size()) {
    if (!send_pending(session, socket)) {
      fail_all("cannot send");
      break;
    }
    // std::exchange empties the queue before the callbacks run, so streams closing later are
    // reported in a later round. on_done may, for instance, release a server handler that another
    // stream is waiting on.
    for (const std::size_t index : std::exchange(client.finished, {})) {
      out.completion_order.push_back(index);
      if (on_done) on_done(index, client.exchanges[index].result);
    }
    // Stops as soon as everything is reported, without waiting for more input.
    if (out.completion_order.size() == requests.size()) break;
    if (Clock::now() >= deadline) {
      fail_all("timed out");
      break;
    }
    // The short wait keeps the deadline checked regularly while the connection is idle.
    if (!detail::wait_readable(socket, std::chrono::milliseconds(100))) continue;
    char buffer[16384];
    const detail::IoResult r = detail::receive_some(socket, buffer, sizeof buffer);
    if (r.status == detail::IoStatus::would_block) continue;
    if (r.status != detail::IoStatus::data) {
      fail_all("connection closed");
      break;
    }
    // mem_recv runs the callbacks above synchronously. Streams closed here are reported at the
    // next turn of the loop.
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer), r.size) < 0) {
      fail_all("protocol error");
      break;
    }
  }
  nghttp2_session_del(session);
  if (socket != detail::no_socket) detail::close_socket(socket);
  // Results come out in request order, independent of completion order.
  for (Exchange& e : client.exchanges) out.results.push_back(std::move(e.result));
  return out;
}

}  // namespace keso::test
