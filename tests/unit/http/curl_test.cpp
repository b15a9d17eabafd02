// A real client in HTTP/1.0, HTTP/1.1 and HTTP/2 (prior knowledge) against the server.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

class Curl : public ::testing::Test {
 protected:
  FetchResult fetch_from_server(HttpMode mode, const FetchRequest& request) {
    return fetch(mode, "127.0.0.1", server_.port(), request);
  }
  TestServer server_;
};

// Every case runs in each of the three modes, and the answers must match in status, body and
// fields. Only content-type, content-length and date may appear, plus connection outside HTTP/2.
TEST_F(Curl, SameAnswersInEveryMode) {
  struct Case {
    const char* name;
    FetchRequest request;
    long status;
    std::string body;
    bool content_type = true;
    // For HEAD the body is empty, but the length is that of the body GET /big would send.
    std::size_t content_length;  // differs from the body only for HEAD
  };
  const std::string upload(100 * 1024, 'u');
  const std::string big = big_body();
  // Error bodies are short texts, and their lengths are the counts given: 8 for "not read", 9 for
  // "too large", 6 for "status". A failing handler gets a 500 with no content-type and length 0.
  const std::vector<Case> cases = {
      {"echo", {"POST", "/echo", {}, upload}, 200, upload, true, upload.size()},
      {"empty body", {"POST", "/echo", {}, std::string()}, 200, "", true, 0},
      {"unread body", {"POST", "/noread", {"Content-Type: text/plain"}, upload}, 415, "not read", true, 8},
      {"body over the limit", {"POST", "/echo?limit=10", {}, std::string(5000, 'v')}, 413, "too large", true, 9},
      {"large answer", {"GET", "/big"}, 200, big, true, big.size()},
      {"head", {"HEAD", "/big"}, 200, "", true, big.size()},
      {"status", {"GET", "/status/431"}, 431, "status", true, 6},
      {"handler failure", {"GET", "/throw"}, 500, "", false, 0},
  };
  for (const HttpMode mode : {HttpMode::http10, HttpMode::http11, HttpMode::http2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + " " + c.name);
      const FetchResult r = fetch_from_server(mode, c.request);
      // A transport error stops the case here, so fields of a failed fetch are never compared.
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, c.status);
      // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch between bodies of 100 KiB prints
      // only the size.
      EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
      EXPECT_EQ(r.count("content-type"), c.content_type ? 1u : 0u);
      if (c.content_type) {
        EXPECT_EQ(r.field("content-type"), text_plain);
      }
      EXPECT_EQ(r.count("content-length"), 1u);
      EXPECT_EQ(r.field("content-length"), std::to_string(c.content_length));
      EXPECT_EQ(r.count("date"), 1u);
      // Any field outside the allowed set fails. Connection-specific fields are not allowed in
      // HTTP/2, so connection is accepted only in the other modes.
      for (const auto& [name, value] : r.fields) {
        const bool expected = name == "content-type" || name == "content-length" || name == "date" ||
                              (name == "connection" && mode != HttpMode::http2);
        EXPECT_TRUE(expected) << name << ": " << value;
      }
    }
  }
}

TEST_F(Curl, HandlerSeesVersionAndAuthority) {
  const std::pair<HttpMode, const char*> modes[] = {
      {HttpMode::http10, "version=1.0"}, {HttpMode::http11, "version=1.1"}, {HttpMode::http2, "version=2"}};
  for (const auto& [mode, version] : modes) {
    SCOPED_TRACE(mode_name(mode));
    const FetchResult r = fetch_from_server(mode, {"GET", "/info?q", {"X-Probe: here"}});
    ASSERT_EQ(r.error, "");
    const std::string authority = "authority=127.0.0.1:" + std::to_string(server_.port());
    // rfind(text, 0) == 0 holds only when the body begins with this text; any lines after it are
    // not checked. The field name X-Probe must come back lower-cased.
    EXPECT_EQ(r.body.rfind(std::string(version) + "\nmethod=GET\ntarget=/info?q\n" + authority + "\nx-probe=here\n", 0), 0u)
        << r.body;
  }
}

// Request 0 blocks in its handler. When request 1 completes, the callback waits until the server
// reports one blocked handler and then releases it. Completion order 1, 0 shows that stream 1 was
// not held behind stream 0 on the same connection.
TEST_F(Curl, BlockedStreamHoldsUpNoOtherStreamOfItsConnection) {
  // The body fits in the first flow-control window: the client pumps nothing while it waits in
  // on_done.
  bool saw_blocked = false;
  const MultiplexedResults out =
      fetch_multiplexed("127.0.0.1", server_.port(), {{"POST", "/block", {}, std::string(20000, 'b')}, {"GET", "/info"}},
                        [&](std::size_t index, const FetchResult&) {
                          // The callback runs for every completion; only the completion of request
                          // 1 releases the block.
                          if (index != 1) return;
                          saw_blocked = eventually([&] { return server_.blocked() == 1; });
                          server_.release();
                        });
  EXPECT_TRUE(saw_blocked);
  EXPECT_EQ(out.completion_order, (std::vector<std::size_t>{1, 0}));
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].error, "");
  EXPECT_EQ(out.results[0].body, "released");
  EXPECT_EQ(out.results[1].status, 200);
}

TEST_F(Curl, ManyStreamsShareOneConnection) {
  std::vector<FetchRequest> requests;
  // The bodies differ in length and in letter, so an answer sent to the wrong stream would show.
  for (int i = 0; i < 40; ++i) requests.push_back({"POST", "/echo", {}, std::string(20000 + i, static_cast<char>('a' + i % 26))});
  const MultiplexedResults out = fetch_multiplexed("127.0.0.1", server_.port(), requests);
  ASSERT_EQ(out.results.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(out.results[i].error, "") << i;
    EXPECT_EQ(out.results[i].status, 200) << i;
    EXPECT_TRUE(out.results[i].body == requests[i].body) << i;
  }
}

// More requests than the connection may have open at once, so later streams take over what
// ended ones leave behind: each answer must still be its own request's.
TEST_F(Curl, LaterStreamsSeeOnlyTheirOwnRequest) {
  std::vector<FetchRequest> requests;
  // Even indexes echo a body of i bytes, or 30000 bytes when i is a multiple of 7, followed by the
  // index: i = 14 gives 30000 'e's then "14". Odd indexes GET /info, and those that are also
  // multiples of 3 send X-Probe: i = 9 sends "X-Probe: p9".
  for (int i = 0; i < 240; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0)
      requests.push_back({"POST", "/echo", {}, std::string(static_cast<std::size_t>(i % 7 == 0 ? 30000 : i), 'e') + n});
    else
      requests.push_back({"GET", "/info?n=" + n, i % 3 == 0 ? std::vector<std::string>{"X-Probe: p" + n} : std::vector<std::string>{}});
  }
  const MultiplexedResults out = fetch_multiplexed("127.0.0.1", server_.port(), requests);
  ASSERT_EQ(out.results.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const FetchResult& r = out.results[i];
    ASSERT_EQ(r.error, "") << i;
    if (i % 2 == 0) {
      EXPECT_TRUE(r.body == requests[i].body) << i;
      continue;
    }
    // Without an X-Probe header the body is expected to show "x-probe=-".
    const std::string probe = i % 3 == 0 ? "p" + std::to_string(i) : "-";
    EXPECT_NE(r.body.find("\ntarget=/info?n=" + std::to_string(i) + "\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nx-probe=" + probe + "\n"), std::string::npos) << r.body;
  }
}

// For HTTP/1.1 and HTTP/2 in turn, each with a fresh server, the client gives up after 300 ms
// while the handler is blocked. Once the handler is released, the blocked count must fall to 0,
// and a new request to the same server must still get its 202.
TEST_F(Curl, ClientGivingUpOnARunningHandlerHarmsNothing) {
  for (const HttpMode mode : {HttpMode::http11, HttpMode::http2}) {
    SCOPED_TRACE(mode_name(mode));
    TestServer server;
    FetchRequest request{"GET", "/block"};
    request.timeout_ms = 300;
    // The error is not empty because the 300 ms timeout passes while /block is still held.
    EXPECT_NE(fetch(mode, "127.0.0.1", server.port(), request).error, "");
    ASSERT_TRUE(eventually([&] { return server.blocked() == 1; }));
    server.release();
    ASSERT_TRUE(eventually([&] { return server.blocked() == 0; }));
    const FetchResult after = fetch(mode, "127.0.0.1", server.port(), FetchRequest{"GET", "/status/202"});
    EXPECT_EQ(after.status, 202);
  }
}

}  // namespace
}  // namespace keso::test
