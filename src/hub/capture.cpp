#include "hub/capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <tuple>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "tasks/task_failures.hpp"
#include "text/utf.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace keso {
namespace {

static_assert(CAPTURE_BUFFER_SIZE <= MAX_ENTRY_SIZE / 3);

// Reads of waiting output taken in one turn of the capture.
constexpr int max_burst = 16;

// A block stored with more than twice the room it needs, and more than this (a quarter of a
// read: 4 KiB), is copied into a buffer of its own size first: a child that writes a line now
// and then must not leave a whole read buffer in the log for each of them.
std::size_t shrink_above(const CaptureSizes& sizes) { return sizes.read / 4; }

// Line feeds in [p, p + n): sixteen bytes at a time where SSE2 is there (every x86-64).
std::size_t count_line_feeds(const char* p, std::size_t n) {
  std::size_t count = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  while (n >= 16) {
    // Each byte lane counts up to 255 matches before the lanes are summed.
    const std::size_t rounds = std::min<std::size_t>(n / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t i = 0; i < rounds; ++i, p += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    n -= rounds * 16;
  }
#endif
  for (; n > 0; --n, ++p) count += *p == '\n';
  return count;
}

void fit(std::string& block, const CaptureSizes& sizes) {
  if (block.capacity() > shrink_above(sizes) && block.capacity() / 2 > block.size()) block.shrink_to_fit();
}

}  // namespace

// A line no longer than a third of an entry is left for the reader of the logs to check and
// repair: even if every byte became a U+FFFD, it would fit one entry.
LineCollector::LineCollector(LogBuffer& logs, CaptureSizes sizes)
    : logs_(logs), sizes_(sizes), checked_line_limit_(sizes.max_entry / 3) {}

std::span<char> LineCollector::read_buffer() {
  if (block_.size() < pending_ + sizes_.read) block_.resize(pending_ + sizes_.read);
  return {block_.data() + pending_, sizes_.read};
}

void LineCollector::received(std::size_t n) {
  std::size_t end = pending_ + n;
  for (;;) {
    if (in_long_line_) {  // the block holds only the rest of that line and what follows it
      const void* lf = std::memchr(block_.data(), '\n', end);
      if (!lf) {
        add_to_long_line({block_.data(), end});
        return;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - block_.data());
      add_to_long_line({block_.data(), at});
      end_long_line(true);
      end -= at + 1;
      std::memmove(block_.data(), block_.data() + at + 1, end);
      if (end == 0) return;
    }
    const void* first_lf = std::memchr(block_.data() + pending_, '\n', end - pending_);
    const std::size_t first_line = first_lf ? static_cast<std::size_t>(static_cast<const char*>(first_lf) - block_.data()) : end;
    if (first_line <= checked_line_limit_) break;
    in_long_line_ = true;
    pending_ = 0;
  }
  n = end - pending_;
  // The unfinished line holds no LF, so the last one is among the new bytes, if anywhere.
  const auto last = std::string_view(block_.data() + pending_, n).rfind('\n');
  if (last == std::string_view::npos) {
    pending_ = end;
    return;
  }
  const std::size_t whole = pending_ + last + 1;
  const std::size_t lines = count_line_feeds(block_.data() + pending_, whole - pending_);
  const std::size_t tail = end - whole;
  if (block_.capacity() > shrink_above(sizes_) && block_.capacity() / 2 > whole) {
    // Few lines in a large buffer (a child that writes now and then): they go to the log as a
    // copy of their own size, and the buffer stays for the next read.
    std::string stored(block_.data(), whole);
    std::memmove(block_.data(), block_.data() + whole, tail);
    pending_ = tail;
    logs_.push_lines(std::move(stored), lines, false);
    return;
  }
  std::string next = std::move(spare_);
  if (next.size() < tail + sizes_.read) next.resize(tail + sizes_.read);
  std::memcpy(next.data(), block_.data() + whole, tail);
  block_.resize(whole);
  fit(block_, sizes_);
  spare_ = logs_.push_lines(std::move(block_), lines, false);
  if (spare_.capacity() > 4 * sizes_.read) spare_ = std::string();  // not worth holding on to
  block_ = std::move(next);
  pending_ = tail;
}

void LineCollector::add_to_long_line(std::string_view bytes) {
  std::string joined;
  if (!unfinished_.empty()) {
    joined = std::move(unfinished_);
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t keep = unfinished_sequence(bytes);
  append_valid_utf8(long_text_, bytes.substr(0, bytes.size() - keep));
  unfinished_.assign(bytes.substr(bytes.size() - keep));
  // One byte more than an entry may still be the CR that the line's LF removes.
  while (long_text_.size() > sizes_.max_entry + 1) push_long_line_entry();
}

void LineCollector::end_long_line(bool terminated) {
  append_valid_utf8(long_text_, unfinished_);  // what never got its last bytes
  unfinished_.clear();
  if (terminated && !long_text_.empty() && long_text_.back() == '\r') long_text_.pop_back();
  while (long_text_.size() > sizes_.max_entry) push_long_line_entry();
  logs_.push_line(std::move(long_text_));
  long_text_ = std::string();
  in_long_line_ = false;
}

void LineCollector::push_long_line_entry() {
  const std::size_t cut = character_boundary(long_text_, sizes_.max_entry);
  logs_.push_line(long_text_.substr(0, cut));
  long_text_.erase(0, cut);
}

void LineCollector::finish() {
  if (in_long_line_) {
    end_long_line(false);
  } else if (pending_ > 0) {
    block_.resize(pending_);
    fit(block_, sizes_);
    logs_.push_lines(std::move(block_), 1, true);
  }
  drop();
}

void LineCollector::drop() {
  block_ = std::string();
  spare_ = std::string();
  pending_ = 0;
  in_long_line_ = false;
  long_text_ = std::string();
  unfinished_ = std::string();
}

OutputCapture::OutputCapture(const boost::asio::any_io_executor& strand, os::PipeReader reader, LogBuffer& logs)
    : pipe_(strand), collector_(logs), done_(strand, boost::asio::steady_timer::time_point::max()) {
  pipe_.assign(reader.get());
  reader.release();
}

void OutputCapture::start(std::shared_ptr<OutputCapture> capture) {
  const auto executor = capture->pipe_.get_executor();
  boost::asio::co_spawn(executor, [capture = std::move(capture)]() { return capture->run(); },
                        keso::RecordFailure{"output capture"});
}

boost::asio::awaitable<void> OutputCapture::run() {
  std::span<char> buffer;
  const auto next_buffer = [&] { return guarded([&] { buffer = collector_.read_buffer(); }); };
  const auto take = [&](std::size_t n) { return n == 0 || guarded([&] { collector_.received(n); }); };
  const auto finish = [&] { guarded([&] { collector_.finish(); }); };
  // The hub wants what the pipe holds now: for the end of the capture, or as the child has ended.
  const auto asked = [this] { return ending_ || taking_in(); };
  boost::system::error_code error;
  for (;;) {
    if (!asked()) {
      if (!next_buffer()) break;
      std::size_t n = 0;
      std::tie(error, n) = co_await pipe_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      // A read that took data before it could be cancelled still counts.
      if (!take(n)) break;
      if (error == boost::asio::error::operation_aborted && asked()) error.clear();  // the hub's cancel
      // A busy writer keeps the pipe full: while reads fill the buffer, what is waiting is read at
      // once, without a trip through the runtime, a few reads at a time so other work gets its
      // turn. A read that did not fill it has emptied the pipe; another would find nothing.
      for (int burst = 0; !error && !asked() && n == buffer.size() && burst < max_burst; ++burst) {
        if (!next_buffer()) co_return end();
        n = os::read_now(pipe_, buffer, error);
        if (n == 0 || !take(n)) break;
      }
      if (error) {
        // On a read error the unfinished line is dropped, as nothing says it was complete.
        if (os::is_end_of_stream(error)) finish();
        break;
      }
      if (!asked()) continue;
    }
    // Only what is there now: a descendant of the child may write on for ever. Asking for no more
    // than that, each read completes at once.
    for (std::size_t left = os::bytes_waiting(pipe_); left > 0 && !error && next_buffer();) {
      std::size_t n = 0;
      std::tie(error, n) = co_await pipe_.async_read_some(
          boost::asio::buffer(buffer.data(), std::min(left, buffer.size())),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!take(n)) co_return end();
      if (error == boost::asio::error::operation_aborted) error.clear();  // a drain that began meanwhile
      left -= std::min(left, n);
    }
    if (ending_) {
      finish();
      break;
    }
    // The child has ended; whether every writer has closed the pipe is seen without waiting for
    // those it left behind (POSIX: by a read now; Windows: by a read cancelled as it begins).
    if (!error && next_buffer()) {
      std::size_t n = os::read_now(pipe_, buffer, error);
      if (n == 0 && !error) std::tie(error, n) = co_await read_or_nothing(buffer);
      if (!take(n)) break;
      if (error == boost::asio::error::operation_aborted) error.clear();
    }
    if (error) {
      if (os::is_end_of_stream(error)) finish();
      break;
    }
    took_in();
  }
  end();
}

boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> OutputCapture::read_or_nothing(
    std::span<char> buffer) {
  return boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                     void(boost::system::error_code, std::size_t)>(
      [this, buffer](auto handler) {
        pipe_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), std::move(handler));
        boost::system::error_code ignored;
        pipe_.cancel(ignored);
      },
      boost::asio::as_tuple(boost::asio::use_awaitable));
}

void OutputCapture::end() {
  collector_.drop();
  boost::system::error_code ignored;
  pipe_.close(ignored);
  ended_ = true;
  done_.cancel();
  took_in();  // a child's end that waited for what the pipe held is told now
}

void OutputCapture::took_in() {
  if (auto then = std::exchange(taken_in_, {})) then();
}

void OutputCapture::take_in_now(std::function<void()> then) {
  if (ended_) return then();
  taken_in_ = std::move(then);
  // The read under way ends at once; the capture then takes only what is there.
  boost::system::error_code ignored;
  pipe_.cancel(ignored);
}

boost::asio::awaitable<void> OutputCapture::drain_and_end() {
  if (ended_) co_return;
  ending_ = true;
  boost::system::error_code ignored;
  pipe_.cancel(ignored);
  if (!ended_) co_await done_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

template <typename Step>
bool OutputCapture::guarded(Step step) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory: this capture ends, losing its unfinished line; the service goes on.
    collector_.drop();
    return false;
  }
}

}  // namespace keso
