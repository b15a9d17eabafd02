// HTTP/1 over plain sockets, byte for byte: what the server writes, how it frames requests, and
// when it keeps or ends a connection.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

// Matches the whole string, because regex_match does not search, against the fixed-width date
// form: three-letter weekday and month, two-digit day, four-digit year, two-digit time fields and
// the literal GMT. "Sun, 06 Nov 1994 08:49:37 GMT" passes, while a one-digit day or a trailing
// space fails. The regex is static, so it is built once.
bool is_imf_fixdate(const std::string& s) {
  static const std::regex form(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  return std::regex_match(s, form);
}

// Keeps the names in the order and number the response holds them, so a comparison with a vector
// checks which fields came, in what order, and that none came twice.
std::vector<std::string> field_names(const RawResponse& r) {
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.first);
  return names;
}

// The connection ended with an orderly close, not a reset, and nothing more arrived.
void expect_graceful_close(RawConnection& c) {
  // When neither eof nor reset is set the connection is still open, and the message says so.
  const Received rest = c.read_until_close();
  EXPECT_TRUE(rest.eof) << (rest.reset ? "reset" : "still open");
  EXPECT_EQ(rest.bytes, "");
}

class RawHttp1 : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void.
  // An unconnected connection is still returned, and the caller's sends then fail.
  RawConnection connect() {
    RawConnection c(server_.port());
    EXPECT_TRUE(c.connected());
    return c;
  }
  // Sends `request` on a fresh connection and reads one response.
  RawResponse exchange(const std::string& request, bool head = false) {
    // Each exchange uses its own connection, so an answer that closes the connection cannot affect
    // the next case.
    RawConnection c = connect();
    EXPECT_TRUE(c.send(request));
    auto r = c.read_response(head);
    EXPECT_TRUE(r.has_value()) << request;
    // On a missing response an empty one is returned, so the caller's field checks fail instead of
    // dereferencing an empty optional.
    return r.value_or(RawResponse{});
  }

  // The fixture makes a new server for each test, so calls(), blocked() and waiting() count only
  // what this test did.
  TestServer server_;
};

TEST_F(RawHttp1, StatusLineAndFieldsAreExact) {
  struct Case {
    std::string target;
    std::string status_line;
  };
  // 299 has no reason phrase of its own, so its status line ends with the space after the code.
  // Every answer carries exactly content-type, content-length and date in that order, with no
  // connection field.
  const std::vector<Case> cases = {
      {"/info", "HTTP/1.1 200 OK"},
      {"/status/400", "HTTP/1.1 400 Bad Request"},
      {"/status/403", "HTTP/1.1 403 Forbidden"},
      {"/status/405", "HTTP/1.1 405 Method Not Allowed"},
      {"/status/413", "HTTP/1.1 413 Content Too Large"},
      {"/status/415", "HTTP/1.1 415 Unsupported Media Type"},
      {"/status/431", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"/status/500", "HTTP/1.1 500 Internal Server Error"},
      {"/status/299", "HTTP/1.1 299 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RawResponse r = exchange("GET " + c.target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(field_names(r), (std::vector<std::string>{"content-type", "content-length", "date"}));
    EXPECT_EQ(r.field("content-type"), text_plain);
    // The declared length must match the bytes actually read as the body.
    EXPECT_EQ(r.field("content-length"), std::to_string(r.body.size()));
    EXPECT_TRUE(is_imf_fixdate(r.field("date").value_or(""))) << r.field("date").value_or("");
  }
}

TEST_F(RawHttp1, HeadGetsTheFieldsOfGetWithoutBody) {
  // The GET's body size is the length the HEAD must declare.
  const RawResponse get = exchange("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  RawConnection c = connect();
  // The GET after the HEAD is read right where the HEAD's head ends: a body would be in the way.
  ASSERT_TRUE(c.send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\nGET /status/201 HTTP/1.1\r\nHost: t\r\n\r\n"));
  // read_response(true) reads only the head, so if a body had been sent its bytes would be parsed
  // as the next status line.
  const auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(field_names(*head), (std::vector<std::string>{"content-type", "content-length", "date"}));
  EXPECT_EQ(head->field("content-length"), std::to_string(get.body.size()));
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 201 Created");
}

TEST_F(RawHttp1, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c = connect();
  std::string requests;
  // For i = 1, 4, ..., 19 the request is a POST with body "body11" to "body29", always 6 bytes
  // since 10 + i has two digits. For the other values of i it is a GET of /status/200+i, for
  // example i = 2 gives 202.
  for (int i = 0; i < 20; ++i) {
    if (i % 3 == 1)
      requests += "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nbody" + std::to_string(10 + i);
    else
      requests += "GET /status/" + std::to_string(200 + i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  // All twenty requests go out in one send, so the server must split them from shared buffers and
  // answer in order.
  ASSERT_TRUE(c.send(requests));
  for (int i = 0; i < 20; ++i) {
    const auto r = c.read_response();
    ASSERT_TRUE(r) << i;
    if (i % 3 == 1) {
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, "body" + std::to_string(10 + i));
    } else {
      EXPECT_EQ(r->status, static_cast<unsigned>(200 + i));
    }
  }
}

TEST_F(RawHttp1, BodiesReachTheHandlerWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
    std::string body;
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  // "chunked in pieces" splits the CR LF after a size and the data, and carries a chunk extension
  // ";ext=1" that must be skipped. "no length" is a POST with neither length nor chunking, so its
  // body is empty. The content-length case sends 5 of its 11 bytes with the head and the rest
  // later.
  const std::vector<Case> cases = {
      {"content-length", {head + "Content-Length: 11\r\n\r\nhello", " world"}, "hello world"},
      {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, "hello world"},
      {"chunked in pieces", {head + "Transfer-Encoding: chunked\r\n\r\n5\r", "\nhel", "lo\r\n", "6;ext=1\r\n wor", "ld\r\n0\r\n", "\r\n"}, "hello world"},
      {"chunked with trailer", {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nx-sum: 1\r\n\r\n"}, "abc"},
      {"empty", {head + "Content-Length: 0\r\n\r\n"}, ""},
      {"no length", {head + "\r\n"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c = connect();
    for (const std::string& piece : k.pieces) ASSERT_TRUE(c.send(piece));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, k.body);
    // The connection goes on.
    ASSERT_TRUE(c.send("GET /status/202 HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 202u);
  }
}

TEST_F(RawHttp1, MalformedHeadsAreAnsweredAndClosedWithoutTheHandler) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  // Major version 2 gets 505. A coding before chunked gets 501, while a coding list not ending in
  // chunked gets 400. The 20000-byte target gets 414, not 431.
  const std::vector<Case> cases = {
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBroken\r\n\r\n", 400},
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"another major version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"version without digits", "GET / HTTP/1.x\r\nHost: t\r\n\r\n", 400},
      {"not http", "HELLO\r\n\r\n", 400},
      {"bad content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"coding not ending in chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"host with a space", "GET / HTTP/1.1\r\nHost: 127.0.0.1 x\r\n\r\n", 400},
      {"host list", "GET / HTTP/1.1\r\nHost: 127.0.0.1, 127.0.0.1\r\n\r\n", 400},
      {"host with a bad port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80x\r\n\r\n", 400},
      {"target too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"head too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"many fields", "GET / HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string s;
         // Lines run from "X-F0: v\r\n" (9 bytes) to "X-F1999: v\r\n" (12 bytes), short each but
         // many.
         for (int i = 0; i < 2000; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n", 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c = connect();
    ASSERT_TRUE(c.send(k.request));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    // Each refusal carries connection: close and an empty body, and the connection then ends in an
    // orderly way.
    EXPECT_EQ(r->field("connection"), "close");
    EXPECT_EQ(r->body, "");
    expect_graceful_close(c);
  }
  // None of the refused heads reached the handler.
  EXPECT_EQ(server_.calls(), 0);
}

// The head limit holds for the head as a whole, however its pieces fall into reads: pieces that
// each end just inside the next field line once slipped past a check made per read.
TEST_F(RawHttp1, HeadLimitHoldsAcrossReads) {
  for (const std::size_t line_size : {std::size_t{6}, std::size_t{512}}) {
    SCOPED_TRACE(line_size);
    // The line is line_size bytes long: 3 for "X: ", line_size - 5 'v's and 2 for CR LF. 6 gives
    // "X: v\r\n", and 512 gives 507 'v's.
    const std::string line = "X: " + std::string(line_size - 5, 'v') + "\r\n";
    RawConnection c = connect();
    ASSERT_TRUE(c.send("GET /info HTTP/1.1\r\nHost: t\r\n"));
    std::string rest;
    while (rest.size() < 64 * 1024) rest += line;
    for (std::size_t at = 0; at < rest.size(); at += line.size()) {
      // A failed send means the server has already refused and closed. The 431 is still read
      // below.
      if (!c.send(rest.substr(at, line.size()))) break;  // refused, and closed: fine
    }
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
    EXPECT_EQ(r->field("connection"), "close");
  }
  // A head a little over the limit that comes whole in one read.
  for (const std::size_t over : {std::size_t{1}, std::size_t{600}}) {
    RawConnection c = connect();
    const std::string start = "GET /info HTTP/1.1\r\nHost: t\r\nX: ";
    // start is 32 bytes, so the head totals 32 + (16384 - 32 - 4 + over) + 4 = 16384 + over bytes:
    // 16385 or 16984, sent in one piece.
    ASSERT_TRUE(c.send(start + std::string(16 * 1024 - start.size() - 4 + over, 'v') + "\r\n\r\n"));
    const auto r = c.read_response();
    ASSERT_TRUE(r) << over;
    EXPECT_EQ(r->status, 431u) << over;
  }
  EXPECT_EQ(server_.calls(), 0);
}

TEST_F(RawHttp1, EmptyLinesBeforeARequestAreIgnored) {
  RawConnection c = connect();
  // There are CR LFs before the first request, and a CR LF and a lone LF after the second
  // request's head. The last "\r" ends this send and its "\n" starts the next, so skipping empty
  // lines must work across reads.
  ASSERT_TRUE(c.send("\r\n\r\nGET /status/201 HTTP/1.1\r\nHost: t\r\n\r\n\r\n\nGET /status/202 HTTP/1.1\r\nHost: t\r\n\r\n\r"));
  ASSERT_TRUE(c.send("\nGET /status/203 HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const unsigned status : {201u, 202u, 203u}) {
    const auto r = c.read_response();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(RawHttp1, LaterMinorVersionIsAnsweredAsHttp11) {
  RawConnection c = connect();
  // Both 1.2 and 1.9 are taken as 1.x. They are answered as 1.1, and the handler sees version 1.1.
  ASSERT_TRUE(c.send("GET /info HTTP/1.2\r\nHost: t\r\n\r\nGET /status/202 HTTP/1.9\r\nHost: t\r\n\r\n"));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body.rfind("version=1.1\n", 0), 0u) << r->body;
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 202u);
  // The same when the request line arrives in two pieces, the second with its LF.
  RawConnection cut = connect();
  ASSERT_TRUE(cut.send("GET /status/204 HTTP/1.2\r"));
  // The pause makes it likely that the CR and the LF arrive in separate reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(cut.send("\nHost: t\r\n\r\n"));
  const auto late = cut.read_response();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 204u);
}

// Trailer fields arrive while the handler views the request head: they must not move it (a
// use-after-free under ASan, garbage otherwise), and they are held to the head's limit.
TEST_F(RawHttp1, TrailersLeaveTheRequestIntactAndAreBounded) {
  const std::string head = "POST /read-info HTTP/1.1\r\nHost: t\r\nX-Probe: here\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  for (int i = 0; i < 20; ++i) trailers += "X-Trailer-" + std::to_string(i) + ": " + std::string(200, 't') + "\r\n";
  RawConnection c = connect();
  ASSERT_TRUE(c.send(head + "3\r\nabc\r\n0\r\n" + trailers + "\r\n"));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // fields=3 counts host, x-probe and transfer-encoding only. The twenty trailer fields, about 4
  // KiB, were not added to the head the handler views.
  EXPECT_EQ(r->body, "version=1.1\nmethod=POST\ntarget=/read-info\nauthority=t\nx-probe=here\nfields=3\n");

  std::string huge;
  while (huge.size() < 17 * 1024) huge += "X-T: " + std::string(1000, 'u') + "\r\n";
  RawConnection big = connect();
  ASSERT_TRUE(big.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + huge + "\r\n"));
  const auto refused = big.read_response();
  ASSERT_TRUE(refused);
  // An oversized trailer is reported as a body error with 400, not as a head error with 431.
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body.rfind("error reading a body from connection: ", 0), 0u) << refused->body;
}

TEST_F(RawHttp1, BodyOverTheLimitIsAnsweredThenClosedGracefully) {
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      // Refused on the declared length alone, before the client sends the rest.
      {"declared length", "POST /echo?limit=1024 HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" +
                              std::string(60000, 'x')},
      {"chunked", "POST /echo?limit=100 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + [] {
         std::string s;
         // "3e8" is hex for 1000, matching the 1000 'y's, so the first chunk alone passes the
         // limit of 100.
         for (int i = 0; i < 100; ++i) s += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
         return s;
       }()},
      // One chunk larger than the limit: refused on its size, before its bytes are sent.
      {"one large chunk", "POST /echo?limit=100 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c = connect();
    ASSERT_TRUE(c.send(k.request));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_EQ(r->body, "too large");
    EXPECT_EQ(r->field("connection"), "close");
    // Unread body bytes are still in flight, yet the close must be orderly and not a reset.
    expect_graceful_close(c);
  }
}

TEST_F(RawHttp1, UnreadBodyIsSkippedAndTheConnectionGoesOn) {
  // /noread answers 415 without reading. The third body, at 200000 bytes, must be skipped in full
  // before the next request is parsed.
  const std::vector<std::string> unread = {
      "POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world",
      "POST /noread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'z'),
  };
  for (const std::string& request : unread) {
    SCOPED_TRACE(request.substr(0, 70));
    RawConnection c = connect();
    ASSERT_TRUE(c.send(request + "GET /status/202 HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 415u);
    // A skipped body leaves the connection open, so no connection field is sent.
    EXPECT_EQ(first->count("connection"), 0u);
    const auto second = c.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 202u);
  }
}

TEST_F(RawHttp1, AnswerComesBeforeAnUnreadBodyIsSent) {
  RawConnection c = connect();
  // Only the head is sent, so the 415 must come without the server waiting for the body.
  ASSERT_TRUE(c.send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n"));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415u);
  // The 5 body bytes arrive after the answer and are directly followed by the next request, so the
  // server must still skip exactly 5 bytes.
  ASSERT_TRUE(c.send("abcdeGET /status/202 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 202u);
}

TEST_F(RawHttp1, PersistenceFollowsTheVersion) {
  struct Case {
    const char* name;
    std::string head_fields;
    const char* version;
    std::optional<std::string> connection;  // the field in the answer
    bool stays_open;
  };
  // 1.0 defaults to close, and 1.1 to staying open with no field. An explicit keep-alive or close
  // is echoed. The 1.0 requests carry no Host, which is required only on 1.1. The status line is
  // HTTP/1.1 in every case.
  const std::vector<Case> cases = {
      {"1.0", "", "HTTP/1.0", "close", false},
      {"1.0 keep-alive", "Connection: keep-alive\r\n", "HTTP/1.0", "keep-alive", true},
      {"1.1", "Host: t\r\n", "HTTP/1.1", std::nullopt, true},
      {"1.1 close", "Host: t\r\nConnection: close\r\n", "HTTP/1.1", "close", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c = connect();
    const std::string request = std::string("GET /info ") + k.version + "\r\n" + k.head_fields + "\r\n";
    ASSERT_TRUE(c.send(request));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->field("connection"), k.connection);
    if (k.stays_open) {
      ASSERT_TRUE(c.send(request));
      const auto again = c.read_response();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200u);
    } else {
      expect_graceful_close(c);
    }
  }
}

TEST_F(RawHttp1, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  {
    RawConnection c = connect();
    // /echo reads the body, so an interim head exactly "100 Continue" comes first and the body is
    // sent only after it.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "hello");
  }
  {
    RawConnection c = connect();
    // /noread never reads, so no 100 is sent and the first response read is the final 415.
    ASSERT_TRUE(c.send("POST /noread HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415u);
    // The client may never send the body it announced: the connection cannot continue.
    EXPECT_EQ(r->field("connection"), "close");
    expect_graceful_close(c);
  }
}

TEST_F(RawHttp1, BodyStreamErrorsReachTheHandlerAsText) {
  {
    RawConnection c = connect();
    // "zz" is not a hex chunk size. The handler gets the error as text after the fixed prefix and
    // answers 400.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->body.rfind("error reading a body from connection: ", 0), 0u) << r->body;
    EXPECT_GT(r->body.size(), std::string("error reading a body from connection: ").size());
    EXPECT_EQ(r->field("connection"), "close");
  }
  {
    RawConnection c = connect();
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    // The send side ends after 3 of the 10 declared bytes, which gives the exact message below.
    c.shutdown_send();
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->body, "error reading a body from connection: connection closed before the body was complete");
  }
}

// After its last answer the server drains what the client sends only for a short while; a
// client that neither reads to the end nor stops sending finds the connection closed.
TEST_F(RawHttp1, LingeringAfterTheLastAnswerIsBounded) {
  RawConnection c = connect();
  ASSERT_TRUE(c.send("GET /info HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field("connection"), "close");
  // Sends a byte with a 1-second timeout until a send fails, which shows the server stopped
  // draining and closed.
  EXPECT_TRUE(eventually([&] { return !c.send("x", std::chrono::seconds(1)); }));
}

TEST_F(RawHttp1, HandlerFailureIsAnInternalError) {
  RawConnection c = connect();
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r->field("connection"), "close");
  expect_graceful_close(c);
}

TEST_F(RawHttp1, HandlerSeesTheRequestAsSent) {
  // The lower-case method and the %70 in the target stay as sent. Field names match regardless of
  // case, and the value "  spaced  " is trimmed. fields=3 counts host, x-probe and other.
  const RawResponse r = exchange(
      "get /info/%70?x=1&y HTTP/1.1\r\nhost: first\r\nx-PROBE:  spaced  \r\nOther: 1\r\n\r\n");
  EXPECT_EQ(r.body,
            "version=1.1\nmethod=get\ntarget=/info/%70?x=1&y\nauthority=first\nx-probe=spaced\nfields=3\n");
}

TEST_F(RawHttp1, ProtocolIsChosenFromTheFirstBytes) {
  {
    // Closed while the bytes still match the HTTP/2 preface: dropped without an answer.
    RawConnection c = connect();
    // These bytes are a prefix of the HTTP/2 preface. Ending the send side there leaves nothing to
    // answer.
    ASSERT_TRUE(c.send("PRI * HTTP/2"));
    c.shutdown_send();
    const Received rest = c.read_until_close();
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(rest.bytes, "");
  }
  {
    // Leaves the preface at the third byte: HTTP/1, where PRX is just an unknown method.
    RawConnection c = connect();
    // The split makes the server wait for the third byte before choosing a protocol.
    ASSERT_TRUE(c.send("PR"));
    ASSERT_TRUE(c.send("X /info HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_NE(r->body.find("method=PRX\n"), std::string::npos);
  }
  // Only the PRX request reached the handler.
  EXPECT_EQ(server_.calls(), 1);
}

TEST_F(RawHttp1, AnswersBeforeAWaitingOneAreNotHeldBack) {
  RawConnection c = connect();
  // Both requests are pipelined, and the 201 must arrive while the handler for /block is still
  // blocked.
  ASSERT_TRUE(c.send("GET /status/201 HTTP/1.1\r\nHost: t\r\n\r\nGET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201u);
  ASSERT_TRUE(eventually([&] { return server_.blocked() == 1; }));
  server_.release();
  const auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "released");
}

TEST_F(RawHttp1, BlockedHandlerHoldsUpNoOtherConnection) {
  RawConnection blocked = connect();
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_.blocked() == 1; }));
  // exchange opens a new connection, which is served while the first one's handler stays blocked.
  const RawResponse other = exchange("GET /status/202 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(other.status, 202u);
  server_.release();
  const auto r = blocked.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

// While an answer waits, what the client sends next is kept for after it, and a client that goes
// (or ends its side) ends the wait at once: what the wait held is given back then, not at its
// deadline. A half-closed client still gets its answer.
TEST_F(RawHttp1, WaitingAnswerKeepsWhatFollowsAndEndsWhenTheClientGoes) {
  RawConnection pipelined = connect();
  ASSERT_TRUE(pipelined.send("GET /wait?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
  // This is sent while the first answer waits. It is answered after "waited", in order.
  ASSERT_TRUE(pipelined.send("GET /status/203 HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto waited = pipelined.read_response();
  const auto next = pipelined.read_response();
  ASSERT_TRUE(waited && next);
  EXPECT_EQ(waited->body, "waited");
  EXPECT_EQ(next->status, 203u);

  RawConnection gone = connect();
  ASSERT_TRUE(gone.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
  // Closing ends the wait at once. waiting() drops to 0 and no answer bytes stay held.
  gone.close();
  EXPECT_TRUE(eventually([&] { return server_.waiting() == 0; }));
  EXPECT_TRUE(eventually([] { return http::answer_bytes_held() == 0; }));

  RawConnection half = connect();
  ASSERT_TRUE(half.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_.waiting() == 1; }));
  // With only the send side closed, the client still receives the early answer and then an orderly
  // end.
  half.shutdown_send();
  const auto early = half.read_response();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->body, "ended early");
  EXPECT_TRUE(half.read_until_close().eof);
}

}  // namespace
}  // namespace keso::test
