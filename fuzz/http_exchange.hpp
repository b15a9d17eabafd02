#pragma once
// One connection of the real server, fed from memory: the server end of a socket pair is served
// as an accepted connection is, with the real route table over a hub whose process layer is the
// fuzzers' fake, on a runtime that this thread polls; the other end is a client driven between
// the polls, which writes the input (a write per piece of the script, each once the server has
// done all it could with the one before), shuts down its sending side and reads until the server
// ends. Time is fake (fake_clock.hpp) and passes only when neither side can do anything else.
#include <chrono>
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

// The longest a logs read waits for a change: fake time, so any length costs the same.
inline constexpr std::chrono::milliseconds logs_wait{5};
// Fake time that may pass with nothing happening before the exchange is taken to hang: past the
// linger and the logs wait, short of every other limit of the server's (30 s and more).
inline constexpr std::chrono::seconds hang_limit{20};

// Runs one connection to its end; the runtime runs until it has no work left. An input after
// which nothing happens for `hang_limit` of fake time (something waits for one of the server's
// long limits, or for ever) breaks the property that nothing is left running once the input has
// been taken.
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
