// The quoting against the system's own splitter.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/command_line.hpp"

namespace keso::os {
namespace {

std::vector<std::u16string> split_by_the_system(const std::u16string& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  std::vector<std::u16string> out;
  for (int i = 0; argv && i < count; ++i) out.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(QuotedArgument, CommandLineToArgvWGivesItBack) {
  // Every string of up to four characters over the alphabet that matters, and a few longer ones.
  const std::u16string alphabet = u"a \\\"\t";
  std::vector<std::u16string> arguments{u"", u"C:\\Program Files\\dir\\", u"\\\\server\\share\\",
                                        u"\u00e9\u65e5\U0001F389 x", u"%PATH%&|<>^()!"};
  std::vector<std::u16string> shorter{u""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::u16string> longer;
    for (const auto& prefix : shorter)
      for (char16_t c : alphabet) longer.push_back(prefix + c);
    arguments.insert(arguments.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  const std::u16string program = u"C:\\my programs\\prog.exe";
  for (const auto& arg : arguments) {
    std::u16string line = u"\"" + program + u"\" ";
    append_quoted_argument(line, arg);
    EXPECT_EQ(split_by_the_system(line), (std::vector<std::u16string>{program, arg}))
        << "line: " << ::testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace keso::os
