#pragma once
// How the fuzzers read an input: the bytes to send, with escapes that begin with the two bytes
// FF FF, so that a small input can reach the limits (a 16 KiB head, a 1 MiB body, a line of
// 65,536 bytes) and choose where the reads end:
//   FF FF 00     the bytes FF FF themselves
//   FF FF 01     a cut: the bytes before and after it arrive in separate writes (reads)
//   FF FF n L    for n >= 2: the last L bytes so far (L = 0 means 256), with the cuts among
//                them, n - 1 times more
// Any other FF is itself. The bytes stop growing at `limit`, and there are at most `max_pieces`
// pieces: a cut past the last one allowed is ignored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keso::fuzz {

struct Script {
  std::string bytes;
  std::vector<std::size_t> cuts;  // ascending offsets into bytes, each in (0, bytes.size())

  // The pieces between the cuts, in order.
  std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      out.emplace_back(bytes.data() + from, cut - from);
      from = cut;
    }
    out.emplace_back(bytes.data() + from, bytes.size() - from);
    return out;
  }
};

inline void add_cut(Script& script, std::size_t at, std::size_t max_pieces) {
  if (at == 0 || at >= script.bytes.size() + 1) return;
  if (!script.cuts.empty() && script.cuts.back() >= at) return;
  if (script.cuts.size() + 1 >= max_pieces) return;
  script.cuts.push_back(at);
}

inline Script read_script(const std::uint8_t* data, std::size_t size, std::size_t limit,
                          std::size_t max_pieces = static_cast<std::size_t>(-1)) {
  Script script;
  std::size_t i = 0;
  while (i < size && script.bytes.size() < limit) {
    if (data[i] == 0xFF && i + 2 < size && data[i + 1] == 0xFF) {
      const std::uint8_t n = data[i + 2];
      if (n == 0) {
        script.bytes.append("\xFF\xFF", 2);
        i += 3;
        continue;
      }
      if (n == 1) {
        add_cut(script, script.bytes.size(), max_pieces);
        i += 3;
        continue;
      }
      if (i + 3 < size) {
        const std::size_t wanted = data[i + 3] == 0 ? 256 : data[i + 3];
        const std::size_t length = std::min(wanted, script.bytes.size());
        const std::size_t times = n - 1u;
        const std::size_t end = script.bytes.size();
        std::vector<std::size_t> inner;  // cuts within the repeated bytes, relative to their start
        for (const std::size_t cut : script.cuts)
          if (cut > end - length && cut <= end) inner.push_back(cut - (end - length));
        for (std::size_t k = 0; k < times && length > 0 && script.bytes.size() < limit; ++k) {
          const std::size_t base = script.bytes.size();
          script.bytes.append(script.bytes, end - length, std::min(length, limit - base));
          for (const std::size_t cut : inner) add_cut(script, base + cut, max_pieces);
        }
        i += 4;
        continue;
      }
    }
    script.bytes.push_back(static_cast<char>(data[i]));
    ++i;
  }
  if (script.bytes.size() > limit) script.bytes.resize(limit);
  while (!script.cuts.empty() && script.cuts.back() >= script.bytes.size()) script.cuts.pop_back();
  return script;
}

}  // namespace keso::fuzz
