#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/utf.hpp"
#include "hub/capture.hpp"
#include "hub_support.hpp"
#include "test_support.hpp"

namespace keso {
namespace {

// Feeds the chunks as reads (none longer than a read buffer) and returns what the buffer holds.
std::string capture(const std::vector<std::string>& chunks) {
  LogBuffer logs;
  LineCollector collector(logs);
  for (const auto& chunk : chunks) {
    for (std::size_t at = 0; at < chunk.size(); at += CAPTURE_BUFFER_SIZE) {
      const std::size_t n = std::min(CAPTURE_BUFFER_SIZE, chunk.size() - at);
      std::memcpy(collector.read_buffer().data(), chunk.data() + at, n);
      collector.received(n);
    }
  }
  collector.finish();
  return *logs.collect_logs();
}

// What the buffer holds when these texts were pushed one by one.
std::string stored(const std::vector<std::string>& lines) {
  LogBuffer logs;
  for (const auto& line : lines) logs.push_line(line);
  return *logs.collect_logs();
}

// The entries a line's text becomes: repaired, then cut into pieces of at most MAX_ENTRY_SIZE
// bytes that split no character.
std::vector<std::string> entries_of(std::string text) {
  text = to_valid_utf8(std::move(text));
  std::vector<std::string> entries;
  do {
    std::size_t cut = std::min(text.size(), MAX_ENTRY_SIZE);
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    entries.push_back(text.substr(0, cut));
    text.erase(0, cut);
  } while (!text.empty());
  return entries;
}

TEST(LineCollector, CutsLinesAsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string long_line(20000, 'z');
  const std::string entry(MAX_ENTRY_SIZE, 'q');
  const std::string euro = "\xE2\x82\xAC";
  // A three-byte character straddling the cut: the first entry ends before it.
  const std::string straddling = std::string(MAX_ENTRY_SIZE - 1, 'c') + euro + "tail";
  // Every byte ill-formed: three bytes each once repaired.
  const std::string invalid(30000, '\xFF');
  const std::string redrawn = test::repeated("progress 50%\r", 20000);
  const std::string run(45, 'a');  // longer than the 8-byte steps of the ASCII scan
  const Case cases[] = {
      {"crlf", {"abc\r\n"}, {"abc"}},
      {"unterminated last line", {"x\ny"}, {"x", "y"}},
      {"lone lf", {"\n"}, {""}},
      {"only one cr removed", {"a\r\r\n"}, {"a\r"}},
      {"cr at the very end stays", {"a\r"}, {"a\r"}},
      {"inner cr stays", {"a\rb\n"}, {"a\rb"}},
      {"crlf split across reads", {"ab\r", "\ncd\n"}, {"ab", "cd"}},
      {"line across many reads", {long_line.substr(0, 8192), long_line.substr(8192), "\n"}, {long_line}},
      {"nothing", {}, {}},
      {"invalid utf-8 replaced, reading goes on", {"a\xFF" "b\n", "next\n"}, {"a\xEF\xBF\xBD" "b", "next"}},
      {"truncated sequence is one replacement", {"\xE2\x82\n"}, {"\xEF\xBF\xBD"}},
      {"sequence split across reads kept", {"\xE2\x82", "\xAC\n"}, {"\xE2\x82\xAC"}},
      {"surrogate bytes are three replacements", {"\xED\xA0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"invalid byte after a long ascii run", {run + "\xFF" + run + "\n"}, {run + "\xEF\xBF\xBD" + run}},
      {"character after a long ascii run", {run + "\xE2\x82\xAC\n"}, {run + "\xE2\x82\xAC"}},
      {"valid lines beside an invalid one in one read", {"ok\nbad\xC3\nfine\n"}, {"ok", "bad\xEF\xBF\xBD", "fine"}},
      {"an entry's worth is one entry", {entry + "\r\n"}, {entry}},
      {"one byte more is two entries", {entry + "x\nnext\n"}, {entry, "x", "next"}},
      {"endless line at the end of the stream", {entry, entry, entry, "end"}, {entry, entry, entry, "end"}},
      {"cut at a character boundary", {straddling + "\n"}, {std::string(MAX_ENTRY_SIZE - 1, 'c'), euro + "tail"}},
      {"cut counts the repaired text", {invalid + "\n"}, entries_of(invalid)},
      {"character split across reads of a long line", {std::string(40000, 'a') + "\xE2", "\x82\xAC\n"},
       {std::string(40000, 'a') + euro}},
      {"cr-redrawn progress is bounded", {redrawn}, entries_of(redrawn)},
      {"lines after a long line", {entry + "z\nsmall\nmore"}, {entry, "z", "small", "more"}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture(c.chunks), stored(c.lines)) << c.name;
}

// Any cutting of a stream into reads, with launch errors pushed in between, stores what storing
// its lines one by one would.
TEST(LineCollector, MatchesLineByLineStoring) {
  std::mt19937 random(20261216);
  const std::string pieces[] = {"a", "b", "\n", "\n", "\r", "\r\n", "\xC3\xA9", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80", std::string(300, 'x')};
  // Now and then a piece that makes a line too long to be checked only when read.
  const std::string long_pieces[] = {std::string(25000, 'y'), test::repeated("\xF0\x9F\x98\x80", 9000),
                                     std::string(9000, '\xFF')};
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    const auto length = random() % 4000;
    const bool with_long_lines = round % 10 == 0;
    for (std::size_t i = 0; i < length; ++i)
      stream += with_long_lines && random() % 500 == 0 ? long_pieces[random() % std::size(long_pieces)]
                                                       : pieces[random() % std::size(pieces)];

    LogBuffer expected, logs;
    LineCollector collector(logs);
    std::string line;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t most = random() % 4 == 0 ? CAPTURE_BUFFER_SIZE : 40;
      const std::size_t n = std::min<std::size_t>(1 + random() % most, stream.size() - at);
      std::memcpy(collector.read_buffer().data(), stream.data() + at, n);
      collector.received(n);
      for (std::size_t i = at; i < at + n; ++i) {
        if (stream[i] != '\n') {
          line += stream[i];
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (auto& entry : entries_of(std::move(line))) expected.push_line(std::move(entry));
        line.clear();
      }
      at += n;
      // A long line's first entries are stored before its end, which this model leaves out.
      if (line.size() > MAX_ENTRY_SIZE / 3) continue;
      if (random() % 8 == 0) {
        const std::string error = std::string("error ").append(std::to_string(at));
        logs.push_line(error);
        expected.push_line(error);
      }
      if (random() % 4 == 0) {
        ASSERT_EQ(*logs.collect_logs(), *expected.collect_logs()) << "round " << round;
      }
    }
    collector.finish();
    if (!line.empty())
      for (auto& entry : entries_of(line)) expected.push_line(std::move(entry));
    ASSERT_EQ(*logs.collect_logs(), *expected.collect_logs()) << "round " << round;
  }
}

// The whole road from a real child's standard error into the buffer.
TEST(Capture, StoresWhatARealChildWrites) {
  struct Case {
    const char* name;
    std::string script;
    std::string collected;
  };
  const std::string big(99999, 'x');  // longer than many capture buffers
  // More lines than the buffer holds, arriving in one read: the newest hundred, in order.
  std::string numbered, newest;
  for (int i = 1; i <= 250; ++i) numbered += std::to_string(i) + "\n";
  for (int i = 151; i <= 250; ++i) newest += (i == 151 ? "" : "\n") + std::to_string(i).append("\n");
  const Case cases[] = {
      {"lines and crlf", "e:" + test::to_hex("one\r\ntwo\nthree"), "one\n\ntwo\n\nthree\n"},
      {"standard output is not captured", "o:" + test::to_hex("out\n") + " e:" + test::to_hex("err\n"), "err\n"},
      {"invalid utf-8 does not end the capture", "e:" + test::to_hex("a\xFF\n") + " s:50 e:" + test::to_hex("b\n"),
       "a\xEF\xBF\xBD\n\nb\n"},
      {"long line", "n:1:100000", big.substr(0, MAX_ENTRY_SIZE) + "\n\n" + big.substr(MAX_ENTRY_SIZE) + "\n"},
      {"silent child", "x:0", ""},
      // Its pipe still waits for a first output when the child is reaped.
      {"a descendant writes after the silent child ended", "g:" + test::to_hex("s:100 e:" + test::to_hex("late\n")) + " x:0",
       "late\n"},
      {"many lines in one write", "e:" + test::to_hex(numbered), newest},
  };
  for (const auto& c : cases) {
    auto hub = test::make_hub();
    ASSERT_EQ(hub->start_child({test::helper_program("child_script"), c.script}), "") << c.name;
    EXPECT_TRUE(test::eventually([&] { return *hub->collect_logs() == c.collected; })) << c.name << ": "
                                                                                       << *hub->collect_logs();
  }
}

}  // namespace
}  // namespace keso
