#pragma once
// Pieces of a response head shared by both protocol versions: reason phrases, the date field and
// the HTTP/1 head itself, written by hand so that field names go out in lower case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "http/message.hpp"

namespace keso::http::detail {

// The reason phrase of RFC 9110 (and RFC 6585 for 429 and 431); empty for a code it does not name.
std::string_view reason_phrase(unsigned status);

inline constexpr std::size_t imf_fixdate_size = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Seconds since 1970-01-01 00:00:00 UTC as IMF-fixdate.
void format_imf_fixdate(std::int64_t unix_seconds, char (&out)[imf_fixdate_size]);

// The current time as IMF-fixdate, formatted at most once per second on each thread.
std::string_view current_http_date();

// Whether a response with this status carries neither content nor content-length (RFC 9110 8.6).
inline bool status_forbids_content(unsigned status) { return status < 200 || status == 204 || status == 304; }

// A status the handler gave outside 100..999 cannot be written; it goes out as 500.
inline unsigned sendable_status(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

enum class ConnectionField { none, close, keep_alive };

// Appends "HTTP/1.1 <status> <reason>", then content-type (when not empty), content-length (unless
// the status forbids it), date, the handler's own fields, connection (when asked for), and the
// blank line.
void append_http1_head(std::string& out, unsigned status, std::string_view content_type,
                       std::size_t content_length, ConnectionField connection,
                       std::span<const ResponseField> fields = {});

}  // namespace keso::http::detail
