// The real HTTP/1.x session, route table and web-page guard on arbitrary bytes from a client.
// Properties beyond "no crash":
// - the server ends the connection by itself once the client has sent everything, and nothing
//   is left waiting;
// - what it writes is a sequence of complete responses: an exact status line, lower-case field
//   names, one content-length and one date, a body of that length (none for HEAD), at most one
//   100 Continue before an answer, and nothing after an answer that says `connection: close`;
// - answers come in turn: every handler call is answered, in order, with the status and body the
//   handler gave; at most one answer more, the connection's own refusal, which closes it; never
//   more handler calls than complete heads in the input;
// - an HTTP/1.0 request answered on a connection that goes on is told `connection: keep-alive`;
// - what RFC 9112 refuses never reaches the handler: an HTTP/1.0 request with Transfer-Encoding
//   (faulty framing), a transfer coding other than chunked alone, a Host that is no host;
// - how the bytes are cut into writes changes nothing: the same bytes in one write give the same
//   handler calls and the same answers (dates, the logs' text, the child's state, the log numbers
//   and etags, and a closing refusal aside).
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_script.hpp"
#include "http_exchange.hpp"

namespace {

using keso::fuzz::Exchange;
using keso::fuzz::HandlerCall;
using keso::fuzz::printable;
using keso::fuzz::violated;

// Room for a head past its limit after other requests, and for a thousand requests; a start
// body past 1 MiB is reached through the length it declares. Each request and each write costs
// every run (both runs, when the input is cut) some microseconds: a longer input, or more
// pieces, reached no more code and made the fuzzer slower many times over (bench/README.md).
constexpr std::size_t script_limit = 24 * 1024;
constexpr std::size_t max_pieces = 16;
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t date_size = 29;

struct Parsed {
  unsigned status = 0;
  bool close = false;
  bool keep_alive = false;
  std::size_t content_length = 0;
  bool logs = false;        // the logs route's answer (text/plain without a charset)
  std::size_t at = 0;       // where it begins in the output
  std::size_t body_at = 0;  // where its body begins, and its length on the wire
  std::size_t body_size = 0;
};

[[noreturn]] void bad_output(const char* property, const Exchange& ex, std::size_t at, const std::string& why) {
  violated(property, why + "\nat byte " + std::to_string(at) + " of the output:\n" +
                         printable(std::string_view(ex.output).substr(at), 800) + "\nwhole output:\n" +
                         printable(ex.output, 1500));
}

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool status_forbids_content(unsigned status) { return status < 200 || status == 204 || status == 304; }

unsigned sendable(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

// Heads the input can hold at most: every blank line might end one.
std::size_t possible_heads(std::string_view input) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < input.size(); ++i) {
    if (input[i] == '\n' && input[i + 1] == '\n') ++n;
    if (input[i] == '\n' && input[i + 1] == '\r' && i + 2 < input.size() && input[i + 2] == '\n') ++n;
  }
  return n;
}

// Checks the whole output and returns the final answers in order.
std::vector<Parsed> check_responses(const Exchange& ex) {
  const std::string_view out = ex.output;
  std::vector<Parsed> answers;
  std::size_t at = 0;
  bool interim_pending = false;
  while (at < out.size()) {
    const std::size_t head_end = out.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) bad_output("the output is complete responses", ex, at, "a head without its end");
    const std::string_view head = out.substr(at, head_end + 2 - at);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    if (line.size() < 13 || line.substr(0, 9) != "HTTP/1.1 " || line[12] != ' ')
      bad_output("an exact status line", ex, at, "status line '" + std::string(line) + "'");
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') bad_output("an exact status line", ex, at, "status digits");
      status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    for (const char c : line.substr(13))
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) bad_output("an exact status line", ex, at, "control in reason");
    if (status < 100 || status > 599) bad_output("an exact status line", ex, at, "status out of range");

    if (status < 200) {
      if (head != "HTTP/1.1 100 Continue\r\n") bad_output("interim answers are 100 Continue alone", ex, at, "interim");
      if (interim_pending) bad_output("one 100 Continue per request", ex, at, "two interim answers in a row");
      interim_pending = true;
      at = head_end + 4;
      continue;
    }
    interim_pending = false;

    Parsed p;
    p.status = status;
    p.at = at;
    int lengths = 0, dates = 0, connections = 0, types = 0;
    int own_fields[4] = {};  // keso-child, keso-log, etag, preference-applied
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const std::size_t end = head.find("\r\n", pos);
      const std::string_view field = head.substr(pos, end - pos);
      pos = end + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) bad_output("field lines are name: value", ex, at, std::string(field));
      const std::string_view name = field.substr(0, colon);
      for (const char c : name)
        if (!is_tchar(c)) bad_output("field names are lower-case tokens", ex, at, std::string(field));
      if (field.size() < colon + 2 || field[colon + 1] != ' ') bad_output("field lines are name: value", ex, at, std::string(field));
      const std::string_view value = field.substr(colon + 2);
      for (const char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
          bad_output("field values hold no control characters", ex, at, std::string(field));
      if (name == "content-length") {
        ++lengths;
        if (value.empty() || value.size() > 15) bad_output("content-length is a number", ex, at, std::string(field));
        p.content_length = 0;
        for (const char c : value) {
          if (c < '0' || c > '9') bad_output("content-length is a number", ex, at, std::string(field));
          p.content_length = p.content_length * 10 + static_cast<std::size_t>(c - '0');
        }
      } else if (name == "date") {
        ++dates;
        if (value.size() != date_size || value.substr(25) != " GMT") bad_output("date is an IMF-fixdate", ex, at, std::string(field));
      } else if (name == "connection") {
        ++connections;
        if (value == "close") p.close = true;
        else if (value == "keep-alive") p.keep_alive = true;
        else bad_output("connection is close or keep-alive", ex, at, std::string(field));
      } else if (name == "content-type") {
        ++types;
        p.logs = value == "text/plain";
      } else if (name == "keso-child") {
        bool known = value == "none" || value == "failed";
        for (const std::string_view phase : {"running;pid=", "exited;pid=", "stopped;pid="})
          known = known || value.substr(0, phase.size()) == phase;
        if (!known || ++own_fields[0] > 1) bad_output("one keso-child of the server's forms", ex, at, std::string(field));
      } else if (name == "keso-log") {
        if ((value.substr(0, 5) != "next=" && value.substr(0, 6) != "first=") || ++own_fields[1] > 1)
          bad_output("one keso-log of the server's forms", ex, at, std::string(field));
      } else if (name == "etag") {
        if (value.size() < 2 || value.front() != '"' || value.back() != '"' || ++own_fields[2] > 1)
          bad_output("one etag, quoted", ex, at, std::string(field));
      } else if (name == "preference-applied") {
        if (value.substr(0, 5) != "wait=" || ++own_fields[3] > 1) bad_output("one preference-applied wait", ex, at, std::string(field));
      } else {
        bad_output("only the fields the server writes", ex, at, std::string(field));
      }
    }
    const bool content_allowed = !status_forbids_content(status);
    if (lengths != (content_allowed ? 1 : 0)) bad_output("one content-length", ex, at, "count " + std::to_string(lengths));
    if (dates != 1 || connections > 1 || types > 1) bad_output("date once, connection and content-type at most once", ex, at, "");

    const std::size_t k = answers.size();
    const bool head_request = k < ex.calls.size() && ex.calls[k].method == "HEAD";
    const std::size_t body = content_allowed && !head_request ? p.content_length : 0;
    if (out.size() - (head_end + 4) < body) bad_output("the output is complete responses", ex, at, "body cut short");
    p.body_at = head_end + 4;
    p.body_size = body;
    at = head_end + 4 + body;
    answers.push_back(p);
  }
  if (interim_pending) bad_output("a 100 Continue is followed by an answer", ex, at, "output ends after it");
  return answers;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// Whether a Transfer-Encoding value names chunked alone: RFC 9110 5.6.1's list, whose empty
// elements (and the whitespace around elements) count for nothing.
bool is_chunked_alone(std::string_view value) {
  std::size_t elements = 0;
  bool chunked = false;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t end = value.find(',', at);
    if (end == std::string_view::npos) end = value.size();
    std::string_view element = value.substr(at, end - at);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) {
      ++elements;
      chunked = equal_ignoring_case(element, "chunked");
    }
    at = end + 1;
  }
  return elements == 1 && chunked;
}

// RFC 3986's host [ ":" port ], as far as the characters go.
bool is_host_text(std::string_view value) {
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void check_requests_reaching_the_handler(const Exchange& ex) {
  for (const HandlerCall& call : ex.calls) {
    const std::string what = call.method + " " + printable(call.target, 80);
    if (call.transfer_encoding && call.version == keso::http::Version::http10)
      violated("an HTTP/1.0 request with Transfer-Encoding never reaches the handler (400 and close)", what);
    if (call.transfer_encoding && !is_chunked_alone(*call.transfer_encoding))
      violated("a transfer coding other than chunked never reaches the handler (501)",
               what + "\ntransfer-encoding: " + printable(*call.transfer_encoding));
    const bool absolute = call.target.find("://") != std::string::npos;
    if (!absolute && call.authority && !is_host_text(*call.authority))
      violated("a Host that is no host never reaches the handler (400)", what + "\nhost: " + printable(*call.authority));
  }
}

void check_turns(const Exchange& ex, const std::vector<Parsed>& answers, std::string_view input) {
  const std::size_t calls = ex.calls.size();
  if (calls > possible_heads(input))
    violated("never more requests than complete heads in the input",
             std::to_string(calls) + " handler calls\ninput:\n" + printable(input, 2000));
  if (answers.size() < calls)
    bad_output("every handler call is answered", ex, answers.empty() ? 0 : answers.back().at,
               std::to_string(calls) + " calls, " + std::to_string(answers.size()) + " answers");
  if (answers.size() > calls + 1)
    bad_output("at most one answer without a handler call (the refusal that closes)", ex, answers[calls + 1].at,
               std::to_string(calls) + " calls, " + std::to_string(answers.size()) + " answers");
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const Parsed& a = answers[k];
    if (a.close && k + 1 < answers.size())
      bad_output("no answer after one that says connection: close", ex, answers[k + 1].at, "answer " + std::to_string(k + 1));
    if (k == calls) {
      if (a.status < 400 || !a.close || a.content_length != 0)
        bad_output("the connection's own refusal is an empty 4xx/5xx that closes", ex, a.at, "");
      continue;
    }
    const HandlerCall& call = ex.calls[k];
    if (!call.answered) continue;  // the handler's answer failed: the session's 500
    if (a.status != sendable(call.status))
      bad_output("answers come in turn: the status the handler gave", ex, a.at,
                 "call " + std::to_string(k) + " " + call.method + " " + printable(call.target, 80) + " gave " +
                     std::to_string(call.status));
    if (!status_forbids_content(a.status) && a.content_length != call.body_size)
      bad_output("answers come in turn: the body the handler gave", ex, a.at,
                 "call " + std::to_string(k) + " gave " + std::to_string(call.body_size) + " bytes");
    if (call.version == keso::http::Version::http10 && k + 1 < answers.size() && !a.keep_alive)
      bad_output("an HTTP/1.0 client is told that the connection goes on", ex, a.at, "answer " + std::to_string(k));
  }
}

// The output as two runs must agree on it: dates aside, and the logs' text aside, as the capture
// of the latest child takes its output in while the requests go on. The connection's own refusal
// at the end is left out: the parser checks a head that arrives in pieces only once its end has
// come, so a malformed head is refused as malformed (400) when it came in one read, and as too
// large (431), or not at all when the input ends first, when it came in pieces. Whatever was
// answered before it, and the handler calls, must still agree.
std::string comparable(const Exchange& ex) {
  std::vector<Parsed> answers = check_responses(ex);
  std::size_t end = ex.output.size();
  if (answers.size() > ex.calls.size()) {
    end = answers.back().at;
    answers.pop_back();
  }
  std::string out;
  std::size_t from = 0;
  for (const Parsed& a : answers) {
    std::string head = ex.output.substr(from, a.body_at - from);
    const std::size_t date = head.find("\r\ndate: ", a.at - from);
    if (date != std::string::npos) head.replace(date + 8, date_size, date_size, '-');
    // The child's state and the log numbers move with the capture and the child's end too.
    for (const std::string_view name : {"\r\nkeso-child: ", "\r\nkeso-log: ", "\r\netag: "}) {
      const std::size_t field = head.find(name, a.at - from);
      if (field == std::string::npos) continue;
      const std::size_t value = field + name.size();
      head.replace(value, head.find('\r', value) - value, "-");
    }
    if (a.logs) {
      const std::size_t length = head.find("\r\ncontent-length: ", a.at - from);
      if (length != std::string::npos) head.replace(length + 18, head.find('\r', length + 18) - (length + 18), "(logs)");
      out += head;
    } else {
      out += head;
      out.append(ex.output, a.body_at, a.body_size);
    }
    from = a.body_at + a.body_size;
  }
  out.append(ex.output, from, end - from);
  return out;
}

std::string calls_text(const Exchange& ex) {
  std::string text;
  for (const HandlerCall& c : ex.calls)
    text += c.method + " " + printable(c.target, 120) + " -> " + std::to_string(c.status) + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const keso::fuzz::Script script = keso::fuzz::read_script(data, size, script_limit, max_pieces);
  // The preface whole makes it HTTP/2, which the other fuzzer drives.
  if (script.bytes.substr(0, http2_preface.size()) == http2_preface) return -1;

  const Exchange cut = keso::fuzz::exchange(script, true);
  const std::vector<Parsed> answers = check_responses(cut);
  check_turns(cut, answers, script.bytes);
  check_requests_reaching_the_handler(cut);

  if (!script.cuts.empty()) {
    const Exchange whole = keso::fuzz::exchange(script, false);
    if (comparable(whole) != comparable(cut) || calls_text(whole) != calls_text(cut)) {
      std::string cuts;
      for (const std::size_t c : script.cuts) cuts += std::to_string(c) + " ";
      violated("how the bytes are cut into writes changes no answer",
               "cuts at " + cuts + "\nin one write:\n" + calls_text(whole) + printable(whole.output, 1200) +
                   "\n\nin pieces:\n" + calls_text(cut) + printable(cut.output, 1200));
    }
  }
  return 0;
}
