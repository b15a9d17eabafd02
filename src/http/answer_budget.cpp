#include "http/answer_budget.hpp"

#include <algorithm>

namespace keso::http::detail {

namespace {

std::atomic<std::size_t> held_in_process{0};

}  // namespace

std::size_t answer_bytes_held_in_process() { return held_in_process.load(std::memory_order_relaxed); }

void Holdings::changed(bool was_empty) {
  const std::size_t now = owned_ + texts_.size();
  count_.store(now, std::memory_order_relaxed);
  if (now == 0) since_.store(0, std::memory_order_relaxed);
  else if (was_empty) since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void AnswerBudget::progressed(Holdings& holdings) {
  if (!holdings.empty()) holdings.since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void AnswerBudget::count(std::size_t bytes) {
  held_.fetch_add(bytes, std::memory_order_relaxed);
  held_in_process.fetch_add(bytes, std::memory_order_relaxed);
}

void AnswerBudget::uncount(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  held_in_process.fetch_sub(bytes, std::memory_order_relaxed);
}

void AnswerBudget::add(Holdings& holdings, std::size_t bytes) {
  if (bytes == 0) return;
  const bool was_empty = holdings.empty();
  holdings.owned_ += bytes;
  count(bytes);
  holdings.changed(was_empty);
}

void AnswerBudget::remove(Holdings& holdings, std::size_t bytes) {
  bytes = std::min(bytes, holdings.owned_);
  if (bytes == 0) return;
  holdings.owned_ -= bytes;
  uncount(bytes);
  holdings.changed(false);
}

void AnswerBudget::hold(Holdings& holdings, std::shared_ptr<const std::string> text) {
  if (!text) return;
  {
    std::lock_guard lock(texts_mutex_);
    if (text_holders_[text.get()]++ == 0) count(text->size());
  }
  const bool was_empty = holdings.empty();
  holdings.texts_.push_back(std::move(text));
  holdings.changed(was_empty);
}

void AnswerBudget::release(Holdings& holdings, const std::shared_ptr<const std::string>& text) {
  const auto at = std::find(holdings.texts_.begin(), holdings.texts_.end(), text);
  if (at == holdings.texts_.end()) return;
  std::shared_ptr<const std::string> released = std::move(*at);
  *at = std::move(holdings.texts_.back());
  holdings.texts_.pop_back();
  {
    std::lock_guard lock(texts_mutex_);
    const auto entry = text_holders_.find(released.get());
    if (--entry->second == 0) {
      text_holders_.erase(entry);
      uncount(released->size());
    }
  }
  holdings.changed(false);
  // The text itself may go here, outside the lock.
}

void AnswerBudget::release_all(Holdings& holdings) {
  while (!holdings.texts_.empty()) release(holdings, std::shared_ptr<const std::string>(holdings.texts_.back()));
  remove(holdings, holdings.owned_);
}

bool AnswerBudget::admit_wait(std::size_t bytes, std::size_t count_limit) {
  if (waits_.fetch_add(1, std::memory_order_relaxed) >= count_limit) {
    waits_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (waiting_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit_ / 4 * 3) {
    waiting_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    waits_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  count(bytes);
  return true;
}

void AnswerBudget::end_wait(std::size_t bytes) {
  uncount(bytes);
  waiting_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  waits_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace keso::http::detail
