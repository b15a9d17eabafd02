/*
 * Keeps a session's streams in three lists and moves each stream between them. close takes a
 * stream out of the open list and parks it among the in-use streams while answer_due or
 * task_running is set, or else finishes it. let_go later finishes a parked stream. finish keeps up
 * to 32 streams, and open reuses the last one kept before it allocates a new stream.
 */
#include "http/http2_stream.hpp"

#include <algorithm>
#include <utility>

namespace keso::http::detail::h2 {

namespace {

// Finished streams kept for reuse, and the largest body buffer such a stream keeps.
constexpr std::size_t kept_streams = 32;
constexpr std::size_t kept_buffer_capacity = 16 * 1024;

// Keeps the buffer's allocation only up to 16 KiB of capacity: a buffer that grew to 64 KiB is
// freed, and an empty string comes back.
std::string emptied(std::string buffer) {
  if (buffer.capacity() > kept_buffer_capacity) return {};
  buffer.clear();
  return buffer;
}

// Takes `stream` out of `streams`, where it must be.
std::unique_ptr<Stream> take_out(std::vector<std::unique_ptr<Stream>>& streams, const Stream& stream) {
  const auto at = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.get() == &stream; });
  // Swapping with the last element removes it in constant time, so the list's order is not kept.
  std::swap(*at, streams.back());
  std::unique_ptr<Stream> taken = std::move(streams.back());
  streams.pop_back();
  return taken;
}

}  // namespace

void Stream::reuse_for(std::int32_t stream_id) {
  // Saves these members before the assignment below, which would otherwise free their allocations.
  RequestHead kept_head = std::move(head);
  std::string kept_body = std::move(body);
  auto kept_cancel = std::move(cancel);
  *this = Stream(stream_id);
  head = std::move(kept_head);
  head.clear();
  head.trim();
  body = emptied(std::move(kept_body));
  cancel = std::move(kept_cancel);
}

Stream& StreamTable::open(std::int32_t id) {
  std::unique_ptr<Stream> stream;
  if (kept_.empty()) {
    stream = std::make_unique<Stream>(id);
  } else {
    stream = std::move(kept_.back());
    kept_.pop_back();
    stream->reuse_for(id);
  }
  open_.push_back(std::move(stream));
  return *open_.back();
}

void StreamTable::close(Stream& stream) {
  stream.phase = StreamPhase::closed;
  stream.response_body = Body();  // may be the shared logs text: not pinned by a kept stream
  std::unique_ptr<Stream> closed = take_out(open_, stream);
  if (closed->answer_due || closed->task_running)
    in_use_.push_back(std::move(closed));
  else
    finish(std::move(closed));
}

void StreamTable::let_go(Stream& stream) {
  // Does nothing while nghttp2 or a handler still holds the stream, so the stream must be in
  // in_use_ when this goes on.
  if (stream.open() || stream.answer_due || stream.task_running) return;
  finish(take_out(in_use_, stream));
}

Stream* StreamTable::find_in_use(std::int32_t id) {
  for (const auto& stream : in_use_)
    if (stream->id == id) return stream.get();
  return nullptr;
}

void StreamTable::finish(std::unique_ptr<Stream> stream) {
  // Once 32 are kept, the stream is destroyed here as its unique_ptr goes out of scope.
  if (kept_.size() < kept_streams) kept_.push_back(std::move(stream));
}

}  // namespace keso::http::detail::h2
