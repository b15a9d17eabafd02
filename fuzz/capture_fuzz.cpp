// The capture's line cutting on arbitrary bytes from a child, cut into reads at fuzzed points
// (each read at most a read buffer), checked against a model of its own:
// - a line ends at LF, which is removed, and so is one CR right before it; the last line is a
//   line even without its LF;
// - ill-formed UTF-8 becomes U+FFFD, one per maximal subpart;
// - a line longer than an entry's size (once repaired) becomes successive entries of at most
//   that size, each cut where no character is split;
// - the buffer keeps the last LOG_CAPACITY entries.
// The logs read back must be exactly the model's last entries: none lost, duplicated or out of
// order, each valid UTF-8 without LF and within the size. Read at every cut as well, they must
// be the last entries of a prefix of the model's, a prefix that never shrinks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_script.hpp"
#include "hub/capture.hpp"
#include "hub/log_buffer.hpp"

namespace {

// The collector cuts by sizes far below the service's, with the same proportions (a read is a
// third of an entry): every path, long lines repaired as they arrive and cut into several
// entries among them, is then reached by inputs of a few KiB, fast to run.
constexpr keso::CaptureSizes sizes{32, 96};
// Room for lines of several entries (ill-formed bytes grow threefold once repaired), and for far
// more lines than the buffer keeps.
constexpr std::size_t script_limit = 512;
// Reads of the logs between reads of the pipe, at most: each copies up to 100 long entries.
constexpr std::size_t max_snapshots = 4;

[[noreturn]] void violated(const char* property, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\n%s\n", property, detail.substr(0, 3000).c_str());
  std::abort();
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes.substr(0, 200)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > 200) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// --- The model ---------------------------------------------------------------------------

// Length of the maximal prefix of a well-formed sequence at s[i] (Unicode's table of
// well-formed byte sequences), and whether it is the whole sequence.
std::size_t well_formed_prefix(std::string_view s, std::size_t i, bool& complete) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  complete = true;
  if (b0 <= 0x7F) return 1;
  struct Row { unsigned char lo0, hi0, lo1, hi1; std::size_t length; };
  static constexpr Row rows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& r : rows) {
    if (b0 < r.lo0 || b0 > r.hi0) continue;
    std::size_t n = 1;
    while (n < r.length && i + n < s.size()) {
      const unsigned char b = at(i + n);
      const bool ok = n == 1 ? (b >= r.lo1 && b <= r.hi1) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++n;
    }
    complete = n == r.length;
    return n;
  }
  complete = false;
  return 1;
}

// Appends `s` repaired: each well-formed sequence as it is, each maximal subpart of an
// ill-formed one as U+FFFD. Runs of well-formed bytes are copied whole.
void append_repaired(std::string& out, std::string_view s) {
  std::size_t run = 0;  // where the well-formed bytes not yet copied begin
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    const std::size_t n = well_formed_prefix(s, i, complete);
    if (!complete) {
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD", 3);
      run = i + n;
    }
    i += n;
  }
  out.append(s.data() + run, s.size() - run);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    const std::size_t n = well_formed_prefix(s, i, complete);
    if (!complete) return false;
    i += n;
  }
  return true;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Entries as views into the text that holds them.
using Entries = std::vector<std::string_view>;

// Every entry the child's bytes make, oldest first, before any is dropped: views into `text`,
// which holds the repaired lines one after the other.
Entries model_entries(std::string_view bytes, std::string& text) {
  text.clear();
  text.reserve(bytes.size() + bytes.size() / 2);
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // entries as offsets, while `text` grows
  const auto add_line = [&](std::string_view raw) {
    const std::size_t begin = text.size();
    append_repaired(text, raw);
    std::size_t from = begin;
    do {
      std::size_t cut = std::min(text.size() - from, sizes.max_entry);
      while (from + cut < text.size() && cut > 0 && is_continuation(text[from + cut])) --cut;
      cuts.emplace_back(from, cut);
      from += cut;
    } while (from < text.size());
  };
  std::size_t from = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', from);
    if (lf == std::string_view::npos) break;
    std::string_view line = bytes.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    add_line(line);
    from = lf + 1;
  }
  if (from < bytes.size()) add_line(bytes.substr(from));
  Entries entries;
  entries.reserve(cuts.size());
  for (const auto& [at, length] : cuts) entries.emplace_back(text.data() + at, length);
  return entries;
}

// --- Reading the logs back ---------------------------------------------------------------

// The entries of collect_logs()'s text, as views into it: each is followed by LF, and one more
// LF stands between two of them.
Entries stored_entries(const std::string& text) {
  Entries entries;
  if (text.empty()) return entries;
  if (text.back() != '\n') violated("every entry ends with LF", shown(text.substr(text.size() - std::min<std::size_t>(text.size(), 100))));
  const std::string_view body(text.data(), text.size() - 1);
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = body.find("\n\n", from);
    if (sep == std::string_view::npos) {
      entries.push_back(body.substr(from));
      break;
    }
    entries.push_back(body.substr(from, sep - from));
    from = sep + 2;
  }
  for (const std::string_view e : entries) {
    if (e.find('\n') != std::string_view::npos) violated("no entry holds an LF", shown(e));
    if (e.size() > sizes.max_entry) violated("no entry is longer than an entry's size", std::to_string(e.size()));
    if (!valid_utf8(e)) violated("every entry is valid UTF-8", shown(e));
  }
  return entries;
}

std::string listing(const Entries& entries, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < from + count && i < entries.size(); ++i) out += "  [" + std::to_string(i) + "] " + shown(entries[i]) + "\n";
  return out;
}

// Whether `got` is the last entries (as many as the buffer holds) of the first `end` of `all`.
bool is_window(const Entries& all, std::size_t end, const Entries& got) {
  if (got.size() != std::min(end, keso::LOG_CAPACITY)) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != all[end - got.size() + i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const keso::fuzz::Script script = keso::fuzz::read_script(data, size, script_limit);
  std::string model_text;
  const Entries all = model_entries(script.bytes, model_text);

  keso::LogBuffer logs;
  keso::LineCollector collector(logs, sizes);
  std::size_t seen = 0;  // entries of `all` known to be stored so far
  const auto pieces = script.pieces();
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::string_view piece = pieces[p];
    for (std::size_t at = 0; at < piece.size(); at += sizes.read) {
      const std::size_t n = std::min(sizes.read, piece.size() - at);
      const std::span<char> buffer = collector.read_buffer();
      if (buffer.size() < n) violated("a read buffer holds a read's size", std::to_string(buffer.size()));
      std::memcpy(buffer.data(), piece.data() + at, n);
      collector.received(n);
    }
    if (p + 1 == pieces.size() || p >= max_snapshots) continue;
    // Between reads: what is stored is what the lines so far make, in order.
    const std::shared_ptr<const std::string> text = logs.collect_logs();
    const Entries now = stored_entries(*text);
    std::size_t end = seen;
    while (end <= all.size() && !is_window(all, end, now)) ++end;
    if (end > all.size())
      violated("between reads, the logs hold the last entries of the lines so far",
               "after piece " + std::to_string(p) + " (entries known before: " + std::to_string(seen) + ")\nstored:\n" +
                   listing(now, 0, 8) + "model from there:\n" + listing(all, seen, 8));
    seen = end;
  }
  collector.finish();

  const std::shared_ptr<const std::string> text = logs.collect_logs();
  const Entries got = stored_entries(*text);
  if (!is_window(all, all.size(), got)) {
    std::size_t first = 0;
    const std::size_t base = all.size() - std::min(all.size(), keso::LOG_CAPACITY);
    while (first < got.size() && base + first < all.size() && got[first] == all[base + first]) ++first;
    violated("the logs hold the model's last entries, none lost, duplicated or out of order",
             "model: " + std::to_string(all.size()) + " entries, stored: " + std::to_string(got.size()) +
                 ", first difference at stored entry " + std::to_string(first) + "\nstored:\n" + listing(got, first, 4) +
                 "model:\n" + listing(all, base + first, 4));
  }
  return 0;
}
