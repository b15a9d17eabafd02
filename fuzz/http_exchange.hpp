#pragma once
// One connection of the real server, fed from memory: the server end of a socket pair is served
// as an accepted connection is, with the real route table over a hub whose process layer is the
// fuzzers' fake; the other end is a client on the same thread that writes the input (a write per
// piece of the script), shuts down its sending side and reads until the server ends.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_script.hpp"
#include "http/message.hpp"

namespace keso::fuzz {

// One call of the handler, as it saw the request and as it answered.
struct HandlerCall {
  http::Version version = http::Version::http11;
  std::string method;
  std::string target;
  std::optional<std::string> authority;
  std::optional<std::string> transfer_encoding;  // the first Transfer-Encoding field
  bool answered = false;
  unsigned status = 0;
  std::size_t body_size = 0;
};

struct Exchange {
  std::string output;               // every byte the server wrote
  std::deque<HandlerCall> calls;    // in the order the handler was called
  bool server_ended = false;        // the connection's task completed
  bool client_saw_end = false;      // the client read until the server closed (or reset)
  bool all_written = false;         // the client wrote every piece before the server closed
};

// Runs one connection to its end; the runtime runs until it has no work left, so an input that
// leaves something waiting for ever hangs (and libFuzzer's -timeout reports it).
Exchange exchange(const Script& script, bool cut);

// Whether what the server holds for answers waiting on the client stays under its budget while
// the client reads, and is all given back once the connection has ended.
bool check_memory_bound(bool ended);

[[noreturn]] inline void violated(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", property, static_cast<int>(std::min<std::size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

// Printable form of bytes, for reports.
std::string printable(std::string_view bytes, std::size_t limit = 600);

}  // namespace keso::fuzz
