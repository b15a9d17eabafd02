/*
 * Validates UTF-8, repairs ill-formed bytes with U+FFFD, finds an unfinished sequence at the end
 * of a buffer and character-safe cut points, and converts between UTF-8 and UTF-16. One helper,
 * sequence_length, checks a single sequence against the well-formed byte ranges and reports the
 * maximal subpart when it fails. Validation, repair and the tail check are all built on that
 * helper. Repair runs the validator first, so valid input is copied in one piece. utf8_to_utf16
 * repairs before it decodes, so its decoder can rely on well-formed bytes.
 */
#include "text/utf.hpp"

#include <cstdint>

namespace keso {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes there are ill-formed;
// on 0, `subpart` is the length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& subpart) {
  // Bytes are read as unsigned so the comparisons with 0x80 and above hold whatever the signedness
  // of char.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  // Narrowing the second-byte range rejects overlong forms, surrogates and values past U+10FFFF.
  // After E0 it must be A0..BF, since lower values encode below U+0800. After ED it must be
  // 80..9F, since higher values encode D800..DFFF. F0 needs 90 or more, and F4 allows at most 8F.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes 80..BF land here, with a subpart of 1.
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // Running out of bytes counts as ill-formed. The subpart then covers the lead and every
    // continuation byte already accepted, so "E2 82" at the end gives 0 with a subpart of 2.
    if (i + k >= s.size()) return 0;
    const unsigned char c = b(i + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return 0;
    // The subpart grows only after a byte passes, so the offending byte is left for the caller to
    // read afresh. "E2 41" gives 0 with a subpart of 1, and 0x41 is then read as ASCII.
    subpart = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, subpart = 0;
  while (i < bytes.size()) {
    // ASCII runs dominate captured output; skip them eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t w;
      // memcpy reads the eight bytes without needing an aligned 64-bit load.
      __builtin_memcpy(&w, bytes.data() + i, 8);
      // Any byte with its high bit set ends the fast skip. The bytewise path then resumes at i,
      // which also covers the ASCII bytes that came before it in the same word.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    const std::size_t n = sequence_length(bytes, i, subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  // Each replacement is three bytes for a subpart of one to three bytes, so the output can outgrow
  // the input; the extra 16 leaves room for a few of them.
  out.reserve(bytes.size() + 16);
  append_valid_utf8(out, bytes);
  return out;
}

void append_valid_utf8(std::string& out, std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    out.append(bytes);
    return;
  }
  // Runs of well-formed bytes are copied whole: a character at a time cost a call each.
  std::size_t i = 0, subpart = 0, run = 0;
  while (i < bytes.size()) {
    // ASCII bytes only extend the pending run; they are copied later with it.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(bytes, i, subpart);
    if (n == 0) {
      // The well-formed run before the bad bytes is flushed first, so the replacement lands in its
      // place in the order of the input.
      out.append(bytes.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      // Skipping the whole maximal subpart gives one U+FFFD per subpart. "F0 9F 41" becomes U+FFFD
      // followed by "A".
      i += subpart;
      run = i;
    } else {
      i += n;
    }
  }
  // Flushes whatever run remains after the last replacement.
  out.append(bytes.data() + run, bytes.size() - run);
}

std::size_t unfinished_sequence(std::string_view bytes) {
  // A lead byte at most three bytes back whose sequence runs past the end.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t at = bytes.size() - back;
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c >= 0x80 && c < 0xC0) continue;  // a continuation byte: look further back
    std::size_t subpart = 0;
    // Ill-formed only for running out of bytes: its subpart then reaches the end.
    if (c >= 0xC2 && c <= 0xF4 && sequence_length(bytes, at, subpart) == 0 && at + subpart == bytes.size())
      return back;
    // The first byte that is not a continuation decides the result. An ASCII byte, a complete
    // sequence, or one broken before the end all mean nothing is pending. For a tail "E2 82", back
    // 2 reaches E2 with a subpart of 2 that ends at the end, so 2 is returned.
    return 0;
  }
  // Three trailing continuation bytes with no lead within reach count as nothing pending.
  return 0;
}

std::size_t character_boundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::u16string utf8_to_utf16(std::string_view text) {
  // Repairs into a copy, which lets the lead tests below be coarse. For example, c < 0xE0 can only
  // be C2..DF here.
  const std::string valid = to_valid_utf8(std::string(text));
  std::u16string out;
  // valid.size() is an upper bound: a sequence of n bytes yields at most n UTF-16 units (four
  // bytes give two units).
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += n;
    // Code points above the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
    // gives D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Anything from 0x10000 up takes the four-byte form; c is not range-checked here.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate at the end, or one not followed by a low surrogate, fails the whole
      // conversion.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The ++i consumes
      // the low unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate with no high one before it is unpaired.
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace keso
