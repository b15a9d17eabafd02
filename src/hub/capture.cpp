#include "hub/capture.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace keso {
namespace {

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
  const std::size_t end = pending_ + n;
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

void LineCollector::finish() {
  if (pending_ > 0) {
    block_.resize(pending_);
    fit(block_);
    logs_.push_lines(std::move(block_), 1, true);
  }
  block_ = std::string();
  spare_ = std::string();
  pending_ = 0;
}

void capture_output(os::PipeReader reader, LogBuffer& logs) noexcept {
  LineCollector collector(logs);
  for (;;) {
    const auto result = reader.read(collector.read_buffer());
    if (result.status == os::PipeReader::Result::data) {
      collector.received(result.bytes);
    } else {
      // On a read error the unfinished line is dropped, as nothing says it was complete.
      if (result.status == os::PipeReader::Result::end) collector.finish();
      return;
    }
  }
}

}  // namespace keso
