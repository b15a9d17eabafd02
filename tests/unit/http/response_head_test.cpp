#include <gtest/gtest.h>

#include <string>

#include "http/response_head.hpp"

namespace keso::http::detail {
namespace {

TEST(ImfFixdate, FormatsCalendarCorners) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    char out[imf_fixdate_size];
    format_imf_fixdate(c.seconds, out);
    EXPECT_EQ(std::string(out, imf_fixdate_size), c.text) << c.seconds;
  }
}

TEST(Http1Head, WritesOnlyTheFieldsAsked) {
  struct Case {
    unsigned status;
    const char* content_type;
    std::size_t length;
    ConnectionField connection;
    std::string expected;  // with DATE in place of the date
  };
  const Case cases[] = {
      {200, "text/plain", 2, ConnectionField::none, "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\ndate: DATE\r\n\r\n"},
      {400, "", 0, ConnectionField::close, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\ndate: DATE\r\nconnection: close\r\n\r\n"},
      {204, "", 0, ConnectionField::keep_alive, "HTTP/1.1 204 No Content\r\ndate: DATE\r\nconnection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string head;
    append_http1_head(head, c.status, c.content_type, c.length, c.connection);
    const std::size_t at = head.find("date: ");
    ASSERT_NE(at, std::string::npos);
    head.replace(at + 6, imf_fixdate_size, "DATE");
    EXPECT_EQ(head, c.expected);
  }
}

}  // namespace
}  // namespace keso::http::detail
