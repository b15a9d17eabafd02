/*
 * Counts the tasks that end by an exception and keeps the text of the latest as "task: what()".
 * The atomic count is read without the mutex that guards the text, so the two may briefly
 * disagree.
 */
#include "tasks/task_failures.hpp"

#include <atomic>
#include <mutex>

namespace keso {

namespace {

std::atomic<std::size_t> failures{0};
std::mutex last_mutex;
std::string last;

}  // namespace

void RecordFailure::operator()(const std::exception_ptr& failure) const noexcept {
  if (!failure) return;
  // Counted before the text is built, so the count holds even if building the text throws.
  failures.fetch_add(1, std::memory_order_relaxed);
  try {
    std::string text = task;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
      text += ": an exception of no standard type";
    }
    std::lock_guard lock(last_mutex);
    last = std::move(text);
  } catch (...) {
    // Out of memory for the text: the count says it all the same.
  }
}

std::size_t task_failures() { return failures.load(std::memory_order_relaxed); }

std::string last_task_failure() {
  std::lock_guard lock(last_mutex);
  return last;
}

}  // namespace keso
