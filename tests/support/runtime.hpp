#pragma once
// The runtime of a test program, as the service has one: made on first use, run by its worker
// threads, and never destroyed. A test's servers start on it and end within the test; nothing
// destroys an io_context with coroutine frames or timers still on it, which the service never
// does either (under Wine 8 that teardown has been seen to write into freed memory).
#include <boost/asio/io_context.hpp>

namespace keso::test {

// Four workers: more threads than a loaded two-core machine has CPUs.
inline constexpr int runtime_workers = 4;

boost::asio::io_context& runtime();

// For a test that runs a context itself on its own thread, until it runs out of work (a timer's
// exact steps, say): one context for the program, restarted for each use, never destroyed. A use
// that left work behind (its run timed out) fails the test that comes next, which then gets a
// new context: the handlers left in the old one must never run.
boost::asio::io_context& own_thread_context();

}  // namespace keso::test
