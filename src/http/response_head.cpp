/*
 * Builds the text parts of a response head: the reason phrase for a status, the date in
 * IMF-fixdate form, and a complete HTTP/1.1 head appended to a caller's string. The date is
 * computed from Unix seconds by integer calendar arithmetic and cached per thread for the current
 * second. append_http1_head uses both the phrase table and the cached date.
 */
#include "http/response_head.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace keso::http::detail {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unnamed status yields an empty phrase, so the status line ends in a space before CRLF, as
    // in "HTTP/1.1 299 ".
    default: return {};
  }
}

namespace {

// Writes v as exactly two digits; callers pass values below 100.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void format_imf_fixdate(std::int64_t unix_seconds, char (&out)[imf_fixdate_size]) {
  static constexpr char weekdays[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division truncates toward zero, so a negative time leaves a negative remainder: -1 gives days
  // 0 and rest -1, corrected to days -1 and rest 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The year here starts in March (mp 0 is March, 11 is February), putting the leap day at its
  // end; January and February therefore map back to months 1 and 2 and count toward the following
  // calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  // For days -1, -1 % 7 is -1, plus 11 is 10, and 10 % 7 is 3, Wednesday in the table; adding 11
  // keeps the sum non-negative for any remainder from -6 up.
  const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

  char* p = out;
  p[0] = weekdays[weekday * 3];
  p[1] = weekdays[weekday * 3 + 1];
  p[2] = weekdays[weekday * 3 + 2];
  p[3] = ',';
  p[4] = ' ';
  put2(p + 5, day);
  p[7] = ' ';
  p[8] = months[(month - 1) * 3];
  p[9] = months[(month - 1) * 3 + 1];
  p[10] = months[(month - 1) * 3 + 2];
  p[11] = ' ';
  // Only the last four digits of the year are written, which keeps the field at its fixed width.
  const auto y = static_cast<unsigned>(year % 10000);
  put2(p + 12, y / 100);
  put2(p + 14, y % 100);
  p[16] = ' ';
  const auto seconds_of_day = static_cast<unsigned>(rest);
  put2(p + 17, seconds_of_day / 3600);
  p[19] = ':';
  put2(p + 20, seconds_of_day / 60 % 60);
  p[22] = ':';
  put2(p + 23, seconds_of_day % 60);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
}

std::string_view current_http_date() {
  // Caching per thread needs no lock; the returned view points at this thread's buffer, whose text
  // a later call in another second rewrites.
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  thread_local char text[imf_fixdate_size];
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cached_second) {
    format_imf_fixdate(second, text);
    cached_second = second;
  }
  return {text, imf_fixdate_size};
}

void append_http1_head(std::string& out, unsigned status, std::string_view content_type,
                       std::size_t content_length, ConnectionField connection,
                       std::span<const ResponseField> fields) {
  // 24 characters hold any 64-bit unsigned value in decimal, which is at most 20 digits.
  char number[24];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  if (!content_type.empty()) {
    out += "content-type: ";
    out += content_type;
    out += "\r\n";
  }
  // content-type is still written when given, even for a status that forbids content.
  if (!status_forbids_content(status)) {
    out += "content-length: ";
    out.append(number, std::to_chars(number, number + sizeof number, content_length).ptr);
    out += "\r\n";
  }
  out += "date: ";
  out += current_http_date();
  out += "\r\n";
  // Fields past max_response_fields are dropped without notice.
  for (const ResponseField& field : fields.first(std::min(fields.size(), max_response_fields))) {
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  switch (connection) {
    case ConnectionField::none: break;
    case ConnectionField::close: out += "connection: close\r\n"; break;
    case ConnectionField::keep_alive: out += "connection: keep-alive\r\n"; break;
  }
  out += "\r\n";
}

}  // namespace keso::http::detail
