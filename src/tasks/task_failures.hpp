#pragma once
// The one completion of every task the service spawns and does not await. A task that ends by
// an exception is counted and its text kept, rather than vanishing: tests and fuzzers check that
// none did, and the count is there for a debugger on a live service.
#include <cstddef>
#include <exception>
#include <string>

namespace keso {

struct RecordFailure {
  const char* task;  // what the task was, for the kept text
  void operator()(const std::exception_ptr& failure) const noexcept;
};

// Tasks of this process that ended by an exception, and the text of the last of them.
std::size_t task_failures();
std::string last_task_failure();

}  // namespace keso
