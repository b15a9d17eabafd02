#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hub/capture.hpp"
#include "service/hub/child_slot.hpp"
#include "test_support.hpp"

namespace keso {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view bytes, bool known_valid) {
    LineSplitter::store_line(bytes, known_valid, lines.emplace_back("stale"));
  };
  for (const auto& chunk : chunks) splitter.feed(chunk, sink);
  splitter.finish(sink);
  return lines;
}

TEST(LineSplitter, CutsLinesAsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string long_line(20000, 'z');
  const std::string run(45, 'a');  // past the 32- and 8-byte steps of the ASCII scan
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
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << c.name;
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
  for (int i = 151; i <= 250; ++i) newest += (i == 151 ? "" : "\n") + std::to_string(i) + "\n";
  const Case cases[] = {
      {"lines and crlf", "e:" + test::to_hex("one\r\ntwo\nthree"), "one\n\ntwo\n\nthree\n"},
      {"standard output is not captured", "o:" + test::to_hex("out\n") + " e:" + test::to_hex("err\n"), "err\n"},
      {"invalid utf-8 does not end the capture", "e:" + test::to_hex("a\xFF\n") + " s:50 e:" + test::to_hex("b\n"),
       "a\xEF\xBF\xBD\n\nb\n"},
      {"long line", "n:1:100000", big + "\n"},
      {"silent child", "x:0", ""},
      {"many lines in one write", "e:" + test::to_hex(numbered), newest},
  };
  for (const auto& c : cases) {
    LogBuffer logs;
    ChildSlot slot(logs);
    ASSERT_EQ(slot.start_child({test::helper_program("child_script"), c.script}), "") << c.name;
    // Give the child time to finish writing; the capture thread ends with the stream.
    EXPECT_TRUE(test::eventually([&] { return logs.collect_logs() == c.collected; })) << c.name << ": "
                                                                                      << logs.collect_logs();
    slot.stop_child();
  }
}

}  // namespace
}  // namespace keso
