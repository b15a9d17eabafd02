/*
 * Builds an HTTP/2 answer's HEADERS as nghttp2 name-value pairs and submits them. The pairs point
 * into the response, stack buffers and the date text without copying; nghttp2 copies them during
 * the submit call, so the buffers only need to last that long. Both functions pass the status
 * through sendable_status, so they agree on whether content is allowed.
 */
#include "http/http2_response.hpp"

#include <charconv>
#include <string_view>

#include "http/response_head.hpp"

namespace keso::http::detail::h2 {

namespace {

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2_nv takes non-const pointers, hence the const_cast; with NGHTTP2_NV_FLAG_NONE nghttp2
  // copies rather than keeps them.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

bool content_allowed(const Response& response) { return !status_forbids_content(sendable_status(response.status)); }

int submit_response(nghttp2_session* session, std::int32_t stream_id, const Response& response,
                    std::size_t content_length, const nghttp2_data_provider* body) {
  const unsigned status = sendable_status(response.status);
  char status_text[8];
  const std::string_view status_view(status_text, std::to_chars(status_text, status_text + sizeof status_text, status).ptr - status_text);
  // 24 characters hold any 64-bit length, which needs at most 20 digits.
  char length_text[24];
  const std::string_view length_view(
      length_text, std::to_chars(length_text, length_text + sizeof length_text, content_length).ptr - length_text);
  // Four fixed fields (status, content-type, content-length, date), plus handler fields capped by
  // the loop below, so count never overruns the array.
  nghttp2_nv fields[4 + max_response_fields];
  std::size_t count = 0;
  fields[count++] = field(":status", status_view);
  if (!response.content_type.empty()) fields[count++] = field("content-type", response.content_type);
  if (!status_forbids_content(status)) fields[count++] = field("content-length", length_view);
  fields[count++] = field("date", current_http_date());
  for (std::size_t i = 0; i < response.fields.size() && i < max_response_fields; ++i)
    fields[count++] = field(response.fields[i].name, response.fields[i].value);
  return nghttp2_submit_response(session, stream_id, fields, count, body);
}

}  // namespace keso::http::detail::h2
