// The control API end to end, over one table of cases in each of HTTP/1.0, HTTP/1.1 and HTTP/2
// (prior knowledge), plus byte-exact HTTP/1.1 checks over a plain socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "fetch.hpp"
#include "h2_frames.hpp"
#include "raw_connection.hpp"
#include "target.hpp"
#include "test_support.hpp"

namespace keso::test {
namespace {

// The three protocols every table-driven test loops over; the many-readers test also spreads its
// threads over them by index.
constexpr HttpMode MODES[] = {HttpMode::http10, HttpMode::http11, HttpMode::http2};
// These texts are compared byte for byte with response bodies and content types; NOT_ALLOWED's 23
// bytes also give the content-length expected for HEAD answers.
const std::string UTF8 = "text/plain; charset=utf-8";
const std::string NOT_ALLOWED = "HTTP method not allowed";
const std::string UNSUPPORTED = "The request's content-type is not supported";
const std::string FORBIDDEN = "Forbidden: requests from web pages are not accepted";

FetchResult request(HttpMode mode, std::string method, std::string target_path, std::vector<std::string> headers = {},
                    std::optional<std::string> body = std::nullopt) {
  return fetch(mode, "127.0.0.1", target().port, FetchRequest{std::move(method), std::move(target_path),
                                                               std::move(headers), std::move(body)});
}

// Escapes only double quotes and backslashes, which is all the arguments used here need: a"b\c
// becomes "a\"b\\c" with the outer quotes added.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Builds the object form of a start request: ("a", "x") gives {"path":"a","arg":"x"}.
std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

// Always reads the logs over HTTP/1.1, whatever protocol the surrounding test is exercising.
std::string logs() { return request(HttpMode::http11, "GET", "/logs").body; }

// The target launches Windows programs (the service under Wine).
bool windows_target() {
  // Any path of more than four characters ending in ".exe" counts, so the expected exit codes and
  // signals can be switched per platform.
  const std::string& path = target().child_script;
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

// keso-log's members, as numbers: "first=F, next=N" or "next=N".
std::map<std::string, std::uint64_t> log_members(const FetchResult& result) {
  // "first=0, next=0" becomes {first: 0, next: 0}. A missing field gives an empty map, so a later
  // at("next") throws, and a member that is not a number makes stoull throw.
  std::map<std::string, std::uint64_t> members;
  const std::string value = result.field("keso-log").value_or("");
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view member = rest.substr(0, comma);
    while (!member.empty() && member.front() == ' ') member.remove_prefix(1);
    const auto equals = member.find('=');
    members[std::string(member.substr(0, equals))] = std::stoull(std::string(member.substr(equals + 1)));
    // After the last member find returns npos, which empties `rest` and ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return members;
}

// "(none)" differs from the service's own "none", so a missing keso-child field can never pass as
// a child that is not there.
std::string child_of(const FetchResult& result) { return result.field("keso-child").value_or("(none)"); }

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One stateless case: the request to send, then the status, the single content type and the exact
// body expected back.
struct Row {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  long status;
  std::string content_type;
  std::string response_body;
};

// Requests that leave the process hub as it is.
std::vector<Row> stateless_rows() {
  // 1048576 spaces is still decoded (and fails as JSON at column 1048576), while one byte more is
  // refused with 413, which pins the body bound at exactly one MiB.
  const std::string megabyte(1024 * 1024, ' ');
  return {
      {"ping", "GET", "/ping", {}, {}, 200, UTF8, "2024125"},
      {"ping with trailing slash", "GET", "/ping/", {}, {}, 200, UTF8, "2024125"},
      {"ping with more segments", "GET", "/ping/extra/more", {}, {}, 200, UTF8, "2024125"},
      {"ping with a query", "GET", "/ping?x=1", {}, {}, 200, UTF8, "2024125"},
      {"segment is case-sensitive", "GET", "/PING", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"segment must be whole", "GET", "/pingx", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"empty first segment", "GET", "//ping", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"no percent-decoding", "GET", "/%70ing", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"root", "GET", "/", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"unknown path is 405, never 404", "GET", "/foo", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"POST ping", "POST", "/ping", {}, std::string(), 405, UTF8, NOT_ALLOWED},
      {"GET start", "GET", "/start", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"GET stop", "GET", "/stop", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"POST logs", "POST", "/logs", {}, std::string(), 405, UTF8, NOT_ALLOWED},
      {"PUT start", "PUT", "/start", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"DELETE start", "DELETE", "/start", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"PATCH start", "PATCH", "/start", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"OPTIONS start", "OPTIONS", "/start", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"lower-case method", "get", "/ping", {}, {}, 405, UTF8, NOT_ALLOWED},
      {"HEAD is not GET", "HEAD", "/ping", {}, {}, 405, UTF8, ""},
      {"HEAD logs", "HEAD", "/logs", {}, {}, 405, UTF8, ""},
      {"start with a non-JSON type", "POST", "/start", {"Content-Type: text/plain"}, std::string("{}"), 415, UTF8,
       UNSUPPORTED},
      {"start/stop is a start", "POST", "/start/stop", {"Content-Type: text/plain"}, std::string("x"), 415, UTF8,
       UNSUPPORTED},
      {"start with */*", "POST", "/start", {"Content-Type: */*"}, std::string("{}"), 415, UTF8, UNSUPPORTED},
      {"empty start body", "POST", "/start", {}, std::string(), 400, UTF8,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {"start body without arg", "POST", "/start", {"Content-Type: application/json"},
       std::string("{\"path\":\"a\"}"), 400, UTF8,
       "Request body deserialize error: missing field `arg` at line 1 column 12"},
      {"start body of the wrong type", "POST", "/start", {"Content-Type: Application/JSON; charset=UTF-8"},
       std::string("null"), 400, UTF8,
       "Request body deserialize error: invalid type: null, expected struct StartParams at line 1 column 4"},
      {"start body at the bound is decoded", "POST", "/start", {}, megabyte, 400, UTF8,
       "Request body deserialize error: EOF while parsing a value at line 1 column 1048576"},
      {"start body over the bound", "POST", "/start", {}, megabyte + " ", 413, UTF8, "Request body too large"},
      {"foreign host", "GET", "/ping", {"Host: evil.example"}, {}, 403, UTF8, FORBIDDEN},
      {"look-alike host", "GET", "/ping", {"Host: 127.0.0.1.evil.example:47890"}, {}, 403, UTF8, FORBIDDEN},
      {"localhost with a port", "GET", "/ping", {"Host: LocalHost:47890"}, {}, 200, UTF8, "2024125"},
      {"foreign origin", "GET", "/ping", {"Origin: https://evil.example"}, {}, 403, UTF8, FORBIDDEN},
      {"opaque origin", "GET", "/ping", {"Origin: null"}, {}, 403, UTF8, FORBIDDEN},
      {"local origin", "GET", "/ping", {"Origin: http://localhost:3000"}, {}, 200, UTF8, "2024125"},
      {"loopback v6 origin", "GET", "/ping", {"Origin: http://[::1]:8080"}, {}, 200, UTF8, "2024125"},
      {"desktop application origin", "GET", "/ping", {"Origin: vscode-webview://abc"}, {}, 200, UTF8, "2024125"},
      {"a web page cannot start a program", "POST", "/start", {"Origin: https://evil.example"},
       start_body("keso-no-such-program", ""), 403, UTF8, FORBIDDEN},
  };
}

// First in this file, so that it meets the service as it started (tests/e2e/run starts each
// service just before this table).
TEST(ControlApi, ChildIsNoneBeforeAnyStart) {
  // No child has been started yet, so every protocol must report none, log numbers at zero and an
  // empty body, and a stop must change nothing.
  for (const HttpMode mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    const FetchResult logs_reply = request(mode, "GET", "/logs");
    EXPECT_EQ(child_of(logs_reply), "none");
    // With no entries yet, the first and next members are both 0.
    EXPECT_EQ(log_members(logs_reply), (std::map<std::string, std::uint64_t>{{"first", 0}, {"next", 0}}));
    EXPECT_EQ(logs_reply.body, "");
    EXPECT_EQ(request(mode, "POST", "/stop", {}, std::string()).field("keso-child"), "none");
  }
}

TEST(ControlApi, AnswersTheSameInEveryProtocol) {
  for (const HttpMode mode : MODES) {
    for (const Row& row : stateless_rows()) {
      // Runs every row in every protocol; failing rows are named by protocol and row name.
      const FetchResult result = request(mode, row.method, row.target, row.headers, row.body);
      SCOPED_TRACE(std::string(mode_name(mode)) + ": " + row.name);
      ASSERT_EQ(result.error, "");
      EXPECT_EQ(result.status, row.status);
      EXPECT_EQ(result.count("content-type"), 1u);
      EXPECT_EQ(result.field("content-type").value_or(""), row.content_type);
      EXPECT_EQ(result.body, row.response_body);
      // HEAD rows expect an empty body but the content-length of the answer a GET would carry, 23
      // bytes.
      EXPECT_EQ(result.field("content-length"),
                std::to_string(row.method == "HEAD" ? NOT_ALLOWED.size() : row.response_body.size()));
      // Only the presence of a date field is checked, since its value changes from one request to
      // the next.
      EXPECT_TRUE(result.field("date"));
    }
  }
}

TEST(ControlApi, StartsStopsAndCollectsLogs) {
  for (const HttpMode mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    const std::string marker = std::string("marker-") + mode_name(mode);

    // A program that cannot be found is still a 200 with an explanatory text, and that text also
    // becomes the newest log entry.
    const FetchResult missing = request(mode, "POST", "/start", {}, start_body("keso-no-such-program", "x"));
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.field("content-type"), UTF8);
    EXPECT_EQ(missing.body, "program not found");
    EXPECT_TRUE(ends_with(logs(), "program not found\n"));

    const FetchResult empty = request(mode, "POST", "/start", {}, start_body("", "x"));
    EXPECT_EQ(empty.body, "program path has no file name");

    const std::string script = "o:" + to_hex("to stdout\n") + " e:" + to_hex(marker + "-a\r\n" + marker + "-b\n") + " w";
    const FetchResult started = request(mode, "POST", "/start", {"Content-Type: application/json"},
                                        start_body(target().child_script, script));
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, "");
    // eventually keeps polling until the child's output has been collected; the current logs are
    // printed if it never is.
    EXPECT_TRUE(eventually([&] { return ends_with(logs(), marker + "-a\n\n" + marker + "-b\n"); })) << logs();
    const FetchResult logs_reply = request(mode, "GET", "/logs");
    // Logs are answered as text/plain without a charset, unlike the other answers, and with
    // exactly one content-type field.
    EXPECT_EQ(logs_reply.field("content-type"), "text/plain");
    EXPECT_EQ(logs_reply.count("content-type"), 1u);
    EXPECT_EQ(logs_reply.body.find("to stdout"), std::string::npos);

    const FetchResult stopped = request(mode, "POST", "/stop", {}, std::string());
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.field("content-type"), UTF8);
    EXPECT_EQ(stopped.body, "");
    // Extra path segments after stop are ignored, as they are for ping.
    EXPECT_EQ(request(mode, "POST", "/stop/now", {}, std::string()).body, "");

    // The array form, and an argument that must arrive as exactly one.
    const std::string arg = "two words \"quoted\" back\\ slash\\";
    // The array form [program, argument]. The test expects the print_args helper to log "1" and
    // then the argument in hex, so the spaces, quotes and backslashes must not split the argument
    // or be altered.
    const FetchResult args = request(mode, "POST", "/start", {},
                                     "[" + json_string(target().print_args) + "," + json_string(arg) + "]");
    EXPECT_EQ(args.body, "");
    EXPECT_TRUE(eventually([&] { return ends_with(logs(), "1\n\n" + to_hex(arg) + "\n"); })) << logs();
  }
}

// Every start, stop and logs answer says the child's state, and where it stands in the numbered
// log entries.
TEST(ControlApi, AnswersSayTheChildsStateAndTheLogSequence) {
  for (const HttpMode mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    const FetchResult failed = request(mode, "POST", "/start", {}, start_body("keso-no-such-program", "x"));
    EXPECT_EQ(child_of(failed), "failed");
    // The failed start's answer carries the number its failure entry was given; the logs read
    // after it must then report next one higher.
    const std::uint64_t failure_entry = log_members(failed).at("next");
    const FetchResult after_failure = request(mode, "GET", "/logs");
    EXPECT_EQ(child_of(after_failure), "failed");
    EXPECT_EQ(log_members(after_failure).at("next"), failure_entry + 1);

    // Running, with the child's own process id, which it writes as its first line.
    const FetchResult started = request(mode, "POST", "/start", {}, start_body(target().child_script, "i w"));
    EXPECT_EQ(started.body, "");
    // The start's answer reports next before the child writes anything, so it equals the entry
    // after the failure: no entry lies in between.
    const std::uint64_t first_line = log_members(started).at("next");
    EXPECT_EQ(first_line, failure_entry + 1);
    FetchResult seen;
    EXPECT_TRUE(eventually([&] {
      seen = request(mode, "GET", "/logs");
      return log_members(seen).at("next") == first_line + 1;
    })) << seen.field("keso-log").value_or("");
    const std::string body = seen.body;
    // The body ends with the pid line, for example "...\n4242\n": rfind skips the final newline,
    // finds the one before, and the substring is "4242\n", whose digits are then kept.
    const std::string pid = body.substr(body.rfind('\n', body.size() - 2) + 1, std::string::npos);
    const std::string pid_digits = pid.substr(0, pid.size() - 1);
    EXPECT_EQ(child_of(started), "running;pid=" + pid_digits);
    EXPECT_EQ(child_of(seen), "running;pid=" + pid_digits);

    const FetchResult stopped = request(mode, "POST", "/stop", {}, std::string());
    EXPECT_EQ(child_of(stopped), "stopped;pid=" + pid_digits);
    // Stopping the child adds no log entry, so next is still one past the pid line.
    EXPECT_EQ(log_members(stopped).at("next"), first_line + 1);
    EXPECT_EQ(child_of(request(mode, "GET", "/logs")), "stopped;pid=" + pid_digits);

    // It ends by itself: its code (a signal on POSIX), seen without a stop; a stop after it
    // ends nothing, and the state stays as it ended.
    const std::string code = windows_target() ? "3221225477" : "7";
    // Two ways to end by itself: the test expects an exit with the given code, and an end by kill
    // that reports a signal on POSIX and a code on Windows.
    for (const auto& [script, ending] : std::vector<std::pair<std::string, std::string>>{
             {"x:" + code, ";code=" + code}, {windows_target() ? "k:9" : "k:15", windows_target() ? ";code=9" : ";signal=15"}}) {
      const FetchResult ends = request(mode, "POST", "/start", {}, start_body(target().child_script, script));
      const std::string running = child_of(ends);
      ASSERT_EQ(running.rfind("running;pid=", 0), 0u) << running;
      // substr(7) drops "running", so "running;pid=12" with ending ";code=7" gives
      // "exited;pid=12;code=7".
      const std::string exited = "exited" + running.substr(7) + ending;
      EXPECT_TRUE(eventually([&] { return child_of(request(mode, "GET", "/logs")) == exited; }))
          << child_of(request(mode, "GET", "/logs"));
      // A stop after the child has ended must report the ended state unchanged.
      EXPECT_EQ(child_of(request(mode, "POST", "/stop", {}, std::string())), exited);
    }

    // More lines than the logs keep: numbers go on, and the logs hold the last 100.
    const FetchResult many = request(mode, "POST", "/start", {}, start_body(target().child_script, "n:150:4 w"));
    const std::uint64_t from = log_members(many).at("next");
    EXPECT_TRUE(eventually([&] { return log_members(request(mode, "GET", "/logs")).at("next") == from + 150; }));
    const FetchResult full = request(mode, "GET", "/logs");
    EXPECT_EQ(log_members(full), (std::map<std::string, std::uint64_t>{{"first", from + 50}, {"next", from + 150}}));
    EXPECT_EQ(std::count(full.body.begin(), full.body.end(), '\n'), 199);
    EXPECT_EQ(log_members(request(mode, "POST", "/stop", {}, std::string())).at("next"), from + 150);
  }
}

// A logs read with the etag of the last one: 304 when nothing changed, and with a wait, the
// next change as it comes.
TEST(ControlApi, LogsCanBeCheckedAndAwaited) {
  for (const HttpMode mode : MODES) {
    SCOPED_TRACE(mode_name(mode));
    // Puts known output in the logs, so the etag below belongs to a settled log.
    request(mode, "POST", "/start", {}, start_body(target().child_script, "e:" + to_hex("before\n") + " w"));
    EXPECT_TRUE(eventually([&] { return ends_with(logs(), "before\n"); }));
    const FetchResult current = request(mode, "GET", "/logs");
    const std::string etag = current.field("etag").value_or("");
    ASSERT_FALSE(etag.empty());

    // The list holds a weak tag that does not match before the current one; any match among them
    // is enough for 304.
    const FetchResult unchanged = request(mode, "GET", "/logs", {"If-None-Match: W/\"x\", " + etag});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    // The 304 must repeat the etag and state fields of the full answer, so a client can keep them
    // without the body.
    for (const char* name : {"etag", "keso-child", "keso-log"}) EXPECT_EQ(unchanged.field(name), current.field(name)) << name;
    // Preference-Applied is only sent when a wait was asked for.
    EXPECT_EQ(unchanged.field("preference-applied"), std::nullopt);
    EXPECT_EQ(request(mode, "GET", "/logs", {"If-None-Match: \"other\""}).status, 200);

    // Nothing changes during the one-second wait, so it ends in 304 with the same etag, and the
    // wait is acknowledged.
    const FetchResult waited = request(mode, "GET", "/logs", {"If-None-Match: " + etag, "Prefer: wait=1"});
    EXPECT_EQ(waited.status, 304);
    EXPECT_EQ(waited.field("preference-applied"), "wait=1");
    EXPECT_EQ(waited.field("etag"), etag);

    // Woken by a line, then by the child's end.
    const std::string script = "s:1500 e:" + to_hex("late\n") + " s:1500 x:4";
    const FetchResult started = request(mode, "POST", "/start", {}, start_body(target().child_script, script));
    const std::string running = child_of(started);
    // Taken right after the start, before the child's line, so the wait below is woken by the line
    // itself.
    const std::string quiet = request(mode, "GET", "/logs").field("etag").value_or("");
    const FetchResult line = request(mode, "GET", "/logs", {"If-None-Match: " + quiet, "Prefer: wait=25"});
    EXPECT_EQ(line.status, 200);
    EXPECT_EQ(line.field("preference-applied"), "wait=25");
    EXPECT_TRUE(ends_with(line.body, "late\n")) << line.body;
    EXPECT_EQ(child_of(line), running);
    // Waiting on the etag of the line's answer, so only the child's end can wake it.
    const FetchResult end = request(mode, "GET", "/logs", {"If-None-Match: " + line.field("etag").value_or(""), "Prefer: wait=25"});
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(child_of(end), "exited" + running.substr(7) + ";code=4");
    // The end changes the state but adds no entry, so the body is the same as at the line.
    EXPECT_EQ(end.body, line.body);
  }
}

TEST(ControlApi, Http1BytesAreExact) {
  // All requests share one connection, so each read_response must take exactly one response and
  // leave the following bytes buffered for the next.
  RawConnection connection(target().port);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("GET /foo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(response->count("content-type"), 1u);
  EXPECT_EQ(response->field("content-type"), UTF8);
  EXPECT_EQ(response->field("content-length"), "23");
  EXPECT_TRUE(response->field("date"));
  EXPECT_EQ(response->body, NOT_ALLOWED);
  // Every field name in the answer must be lower case.
  for (const auto& [name, value] : response->fields)
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;

  // A refused content type is answered before the body is sent; the body is then skipped.
  ASSERT_TRUE(connection.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                              "Content-Length: 10\r\n\r\n"));
  response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 415 Unsupported Media Type");
  EXPECT_EQ(response->body, UNSUPPORTED);
  EXPECT_EQ(response->body.size(), 43u);
  ASSERT_TRUE(connection.send("0123456789"));

  // HEAD: the fields of the answer, no body; the next answer on the connection is intact.
  ASSERT_TRUE(connection.send("HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // read_response(true) keeps the parser from waiting for the 23 body bytes that content-length
  // announces but a HEAD answer does not carry.
  response = connection.read_response(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(response->field("content-length"), "23");
  EXPECT_EQ(response->body, "");

  // Pipelined requests, one of them with a chunked start body, answered in order.
  ASSERT_TRUE(connection.send(
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n{\"path\":\"keso-no\r\n1a\r\n-such-program\",\"arg\":\"\"}  \r\n0\r\n\r\n"
      "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  // The answers must come in request order: ping, the failed start, then the stop.
  const std::string expected[] = {"2024125", "program not found", ""};
  for (const auto& body : expected) {
    response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response->body, body);
  }
}

// Only a target that begins with a scheme of HTTP is absolute-form; its authority is the
// request's, and Host is then ignored.
TEST(ControlApi, AbsoluteFormTargetsNameTheAuthority) {
  struct Case {
    const char* target;
    const char* host;
    unsigned status;
    std::string body;
  };
  // Absolute-form targets with any letter case of the http or https scheme decide the authority. A
  // target without a scheme at its front, or one with a URL only in its query, leaves Host in
  // charge.
  const Case cases[] = {
      {"http://evil.example/ping", "127.0.0.1", 403, FORBIDDEN},
      {"HTTPS://evil.example:47890/ping", "localhost", 403, FORBIDDEN},
      {"HTTP://127.0.0.1:47890/ping", "evil.example", 200, "2024125"},
      {"http://localhost/ping?x=1", "evil.example", 200, "2024125"},
      {"ping?x=a://b", "127.0.0.1", 200, "2024125"},
      {"/ping?to=http://evil.example/", "127.0.0.1", 200, "2024125"},
  };
  // A single connection serves every case, so a refused request must not close it.
  RawConnection connection(target().port);
  for (const Case& c : cases) {
    ASSERT_TRUE(connection.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    const auto response = connection.read_response();
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    EXPECT_EQ(response->body, c.body) << c.target;
  }
}

TEST(ControlApi, Http10WithoutHostIsServedAndClosed) {
  RawConnection connection(target().port);
  // An HTTP/1.0 request without Host is accepted, and the server closes the connection after
  // answering.
  ASSERT_TRUE(connection.send("GET /ping HTTP/1.0\r\n\r\n"));
  const Received received = connection.read_until_close();
  EXPECT_TRUE(received.eof);
  const auto response = parse_response(received.bytes);
  ASSERT_TRUE(response);
  // The server answers with the highest version it speaks within the request's major version.
  EXPECT_EQ(response->first.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response->first.body, "2024125");
}

TEST(ControlApi, OversizedStartBodyIsAnsweredThenClosed) {
  RawConnection connection(target().port);
  // Four MiB is four times the start body bound.
  const std::size_t size = 4 * 1024 * 1024;
  ASSERT_TRUE(connection.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
                              "\r\n\r\n"));
  // The client goes on uploading; it must still be able to read the answer.
  connection.send(std::string(size, ' '), std::chrono::milliseconds(5000));
  const auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413u);
  EXPECT_EQ(response->body, "Request body too large");
  // After the 413 the server closes the connection rather than reading the rest of the body.
  EXPECT_TRUE(connection.read_until_close().eof);
}

// A child that takes seconds to die holds up its stop, and nothing else: with one worker
// thread, pings on both protocols are answered while the stop waits.
// Many reads waiting at once, on more workers than the machine may have, all woken by the one
// start that changes the child's state (and then the logs).
TEST(ControlApi, ManyWaitingReadsAreWokenByOneStart) {
  // A service run inside the test process, with 8 as its argument.
  const std::uint16_t port = serve_in_process(8);
  const auto get = [port](HttpMode mode, std::vector<std::string> headers) {
    return fetch(mode, "127.0.0.1", port, FetchRequest{"GET", "/logs", std::move(headers)});
  };
  // The etag of the logs before any start; every waiting read below asks for a change from it.
  const std::string etag = get(HttpMode::http11, {}).field("etag").value_or("");
  std::vector<std::thread> readers;
  // Sixteen readers over MODES[i % 3]: six HTTP/1.0, five HTTP/1.1 and five HTTP/2.
  std::vector<FetchResult> answers(16);
  for (std::size_t i = 0; i < answers.size(); ++i)
    readers.emplace_back([&, i] {
      answers[i] = get(MODES[i % 3], {"If-None-Match: " + etag, "Prefer: wait=20"});
    });
  // Gives the readers time to send their requests and start waiting, so most of them are woken by
  // the start rather than answered late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // most of them wait by now
  const FetchResult started = fetch(HttpMode::http11, "127.0.0.1", port,
                                    FetchRequest{"POST", "/start", {}, start_body(helper_program("child_script"), "e:" + to_hex("woken\n") + " w")});
  for (auto& reader : readers) reader.join();
  for (const FetchResult& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.error;
    // A 200 with a new etag shows that the reader was woken by the change, not by the 20-second
    // wait running out, which would give 304.
    EXPECT_NE(answer.field("etag"), etag);
  }
  // The child's line may come after the state change that woke the readers, so it is awaited
  // separately.
  EXPECT_TRUE(eventually([&] { return ends_with(get(HttpMode::http2, {}).body, "woken\n"); }));
  fetch(HttpMode::http11, "127.0.0.1", port, FetchRequest{"POST", "/stop", {}, std::string()});
  // The start's answer must report the child as running.
  EXPECT_EQ(child_of(started).rfind("running;pid=", 0), 0u);
}

TEST(ControlApi, PingIsAnsweredWhileAStopWaits) {
  using namespace std::chrono;
  // slow_exit of three seconds; the final check expects the stop to take at least that long.
  const std::uint16_t port = serve_in_process(1, {.slow_exit = seconds(3)});
  const auto post = [port](const std::string& path, const std::string& body) {
    return fetch(HttpMode::http11, "127.0.0.1", port, FetchRequest{"POST", path, {}, body});
  };
  // Served here, whatever target() is: the child is this platform's.
  ASSERT_EQ(post("/start", start_body(helper_program("child_script"), "w")).body, "");
  // Taken before the stopper thread starts, so the measured time covers the whole stop request.
  const auto stop_began = steady_clock::now();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_EQ(post("/stop", "").status, 200);
    stopped = true;
  });
  // Lets the stop request get under way before the pings are sent.
  std::this_thread::sleep_for(milliseconds(300));  // the stop is under way
  for (const HttpMode mode : {HttpMode::http11, HttpMode::http2}) {
    const FetchResult ping = fetch(mode, "127.0.0.1", port, FetchRequest{"GET", "/ping"});
    EXPECT_EQ(ping.body, "2024125") << mode_name(mode) << ping.error;
    // If stopped were already true, the ping could have been answered only after the stop
    // finished.
    EXPECT_FALSE(stopped) << mode_name(mode) << ": answered only after the stop";
  }
  stopper.join();
  // At least three seconds shows the stop answered only after the child had ended.
  EXPECT_GE(steady_clock::now() - stop_began, seconds(3)) << "the stop answers once the child has ended";
}

// Streams that cannot take their answer (a zero window) all hold the one logs text: 600 of them,
// with 6 MB of logs, must not take the service's memory with them.
TEST(ControlApi, ZeroWindowLogsStreamsShareOneText) {
  const std::uint16_t port = serve_in_process(2);
  const auto post = [port](const std::string& path, const std::string& body) {
    return fetch(HttpMode::http11, "127.0.0.1", port, FetchRequest{"POST", path, {}, body});
  };
  ASSERT_EQ(post("/start", start_body(helper_program("child_script"), "n:100:60000 w")).body, "");
  // 100 entries of 60000 bytes each plus the 99 separators between them: 6000099 bytes once all of
  // them are logged.
  const std::size_t logged = 100 * 60000 + 99;
  ASSERT_TRUE(eventually([&] {
    return fetch(HttpMode::http11, "127.0.0.1", port, FetchRequest{"GET", "/logs"}).body.size() == logged;
  }));
  // Resident memory, in KiB, before the streams are opened.
  const long before = status_kib("VmRSS");
  std::vector<RawConnection> connections;
  for (int c = 0; c < 6; ++c) {
    connections.emplace_back(port);
    // The preface and a zero window, then 100 GETs on odd stream ids 1 through 199: 600 streams
    // over six connections.
    std::string streams = std::string(h2::preface) + h2::zero_window_settings();
    for (std::uint32_t id = 1; id < 200; id += 2) streams += h2::get(id, "/logs");
    ASSERT_TRUE(connections.back().send(streams));
  }
  for (auto& connection : connections) {  // every stream has its answer's head, and no DATA
    std::string received;
    // read_until_close with 100 ms acts as a bounded read step whose bytes accumulate until 100
    // HEADERS frames, one per stream, have been parsed.
    ASSERT_TRUE(eventually([&] {
      received += connection.read_until_close(std::chrono::milliseconds(100)).bytes;
      const auto frames = h2::frames_in(received);
      return std::count_if(frames.begin(), frames.end(), [](const h2::Frame& f) { return f.type == h2::headers; }) == 100;
    }));
  }
  // Growth must stay under 64 MiB while 600 answers to about 6 MB of logs are pending.
  EXPECT_LT(status_kib("VmRSS") - before, 64 * 1024) << "KiB more with 600 streams held";
  // Stops the child so that it does not outlive the test.
  post("/stop", "");
}

}  // namespace
}  // namespace keso::test
