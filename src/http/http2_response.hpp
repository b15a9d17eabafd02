#pragma once
// An answer's HEADERS for HTTP/2: the status, content-type, content-length, date and the
// handler's own fields, as nghttp2 takes them.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

#include "http/message.hpp"

namespace keso::http::detail::h2 {

// Whether the response's status lets it carry content (and content-length).
bool content_allowed(const Response& response);

// Submits the answer's HEADERS on stream `stream_id`, announcing `content_length`, with `body`
// (null: none) giving its DATA; nghttp2 copies the fields. nghttp2's result.
int submit_response(nghttp2_session* session, std::int32_t stream_id, const Response& response,
                    std::size_t content_length, const nghttp2_data_provider* body);

}  // namespace keso::http::detail::h2
