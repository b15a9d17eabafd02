#include "hub/capture.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "os/utf.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace keso {
namespace {

// A line no longer than this is left for the reader of the logs to check and repair: even if
// every byte became a U+FFFD, it would fit one entry.
constexpr std::size_t checked_line_limit = MAX_ENTRY_SIZE / 3;

// A block stored with more than twice the room it needs, and more than this, is copied into a
// buffer of its own size first: a child that writes a line now and then must not leave a whole
// read buffer in the log for each of them.
constexpr std::size_t shrink_above = 4096;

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

void fit(std::string& block) {
  if (block.capacity() > shrink_above && block.capacity() / 2 > block.size()) block.shrink_to_fit();
}

}  // namespace

std::span<char> LineCollector::read_buffer() {
  if (block_.size() < pending_ + CAPTURE_BUFFER_SIZE) block_.resize(pending_ + CAPTURE_BUFFER_SIZE);
  return {block_.data() + pending_, CAPTURE_BUFFER_SIZE};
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
    if (first_line <= checked_line_limit) break;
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
  std::string next = std::move(spare_);
  if (next.size() < tail + CAPTURE_BUFFER_SIZE) next.resize(tail + CAPTURE_BUFFER_SIZE);
  std::memcpy(next.data(), block_.data() + whole, tail);
  block_.resize(whole);
  fit(block_);
  spare_ = logs_.push_lines(std::move(block_), lines, false);
  if (spare_.capacity() > 4 * CAPTURE_BUFFER_SIZE) spare_ = std::string();  // not worth holding on to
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
  const std::size_t keep = os::unfinished_sequence(bytes);
  os::append_valid_utf8(long_text_, bytes.substr(0, bytes.size() - keep));
  unfinished_.assign(bytes.substr(bytes.size() - keep));
  // One byte more than an entry may still be the CR that the line's LF removes.
  while (long_text_.size() > MAX_ENTRY_SIZE + 1) push_long_line_entry();
}

void LineCollector::end_long_line(bool terminated) {
  os::append_valid_utf8(long_text_, unfinished_);  // what never got its last bytes
  unfinished_.clear();
  if (terminated && !long_text_.empty() && long_text_.back() == '\r') long_text_.pop_back();
  while (long_text_.size() > MAX_ENTRY_SIZE) push_long_line_entry();
  logs_.push_line(std::move(long_text_));
  long_text_ = std::string();
  in_long_line_ = false;
}

void LineCollector::push_long_line_entry() {
  const std::size_t cut = os::character_boundary(long_text_, MAX_ENTRY_SIZE);
  logs_.push_line(long_text_.substr(0, cut));
  long_text_.erase(0, cut);
}

void LineCollector::finish() {
  if (in_long_line_) {
    end_long_line(false);
  } else if (pending_ > 0) {
    block_.resize(pending_);
    fit(block_);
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

os::PipeReader* OutputCapture::reader_to_wait_for() {
  while (!ended() && !reading_) {
    os::PipeReader::Result result{os::PipeReader::Result::pending};
    if (!guarded([&] { result = reader_.begin_read(collector_.read_buffer()); })) break;
    if (result.status == os::PipeReader::Result::pending) {
      reading_ = true;
    } else {
      completed(result);
    }
  }
  return ended() ? nullptr : &reader_;
}

void OutputCapture::completed(const os::PipeReader::Result& result) {
  reading_ = false;
  switch (result.status) {
    case os::PipeReader::Result::data: guarded([&] { collector_.received(result.bytes); }); break;
    case os::PipeReader::Result::end: end(true); break;
    case os::PipeReader::Result::error: end(false); break;
    case os::PipeReader::Result::pending: break;
  }
}

void OutputCapture::drain_and_end() {
  if (ended()) return;
  if (reading_) {
    const auto result = reader_.cancel_read();
    completed(result);
    if (ended()) return;
  }
  // Only what is there now: a descendant of the child may write on for ever.
  std::size_t left = reader_.available();
  while (left > 0) {
    os::PipeReader::Result result{os::PipeReader::Result::pending};
    if (!guarded([&] { result = reader_.read_now(collector_.read_buffer().first(std::min(left, CAPTURE_BUFFER_SIZE))); }))
      return;
    if (result.status != os::PipeReader::Result::data) break;
    left -= std::min(left, result.bytes);
    completed(result);
    if (ended()) return;
  }
  end(true);
}

void OutputCapture::end(bool stream_ended) {
  if (stream_ended) {
    guarded([&] { collector_.finish(); });
  }
  collector_.drop();
  reading_ = false;
  reader_ = os::PipeReader();
}

template <typename Step>
bool OutputCapture::guarded(Step step) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory: this capture ends, losing its unfinished line; the service goes on.
    collector_.drop();
    reading_ = false;
    reader_ = os::PipeReader();
    return false;
  }
}

}  // namespace keso
