#include "os/command_line.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "os/system_error.hpp"
#include "test_support.hpp"

namespace keso::os {
namespace {

using namespace std::string_literals;

std::u16string quote(std::u16string_view arg) {
  std::u16string line;
  append_quoted_argument(line, arg);
  return line;
}

TEST(QuotedArgument, MeetsTheConventionOfCommandLineToArgvW) {
  const struct {
    std::u16string arg, expected;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain", u"plain"},
      {u"a b", u"\"a b\""},
      {u"a\tb", u"\"a\tb\""},
      {u" ", u"\" \""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"\"", u"\"\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {u"C:\\dir\\file", u"C:\\dir\\file"},
      {u"trailing\\", u"trailing\\"},
      {u"\\\\server\\share\\", u"\\\\server\\share\\"},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {u"dir with space\\", u"\"dir with space\\\\\""},
      {u"two at end\\\\", u"\"two at end\\\\\\\\\""},
      {u"in \\ middle", u"\"in \\ middle\""},
      {u"\u00e9\u65e5\U0001F389", u"\u00e9\u65e5\U0001F389"},
      {u"%PATH%&|<>^", u"%PATH%&|<>^"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.arg), c.expected) << ::testing::PrintToString(c.arg);
}

TEST(QuotedArgument, AppendsToWhatTheLineHolds) {
  std::u16string line = u"\"C:\\prog.exe\" ";
  append_quoted_argument(line, u"a b");
  EXPECT_EQ(line, u"\"C:\\prog.exe\" \"a b\"");
}

TEST(BatchFile, IsRecognisedByItsExtensionAsWindowsReadsIt) {
  const struct {
    std::u16string path;
    bool batch;
  } cases[] = {
      {u"C:\\dir\\run.bat", true},      {u"run.cmd", true},          {u"RUN.BaT", true},
      {u"run.CMD", true},               {u"run.bat.", true},         {u"run.cmd . .", true},
      {u"run.bat ", true},              {u"run.bat.exe", false},     {u"run.bats", false},
      {u"run.exe", false},              {u"bat", false},             {u"run", false},
      {u"C:\\d.bat\\run", false},       {u"run_bat", false},         {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_batch_file(c.path), c.batch) << ::testing::PrintToString(c.path);
}

TEST(BatchCommandLine, QuotesAndEscapesTheArgumentForCmd) {
  const std::u16string before = u"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\my dir\\run.bat\" ";
  const struct {
    std::u16string arg, escaped;
  } cases[] = {
      {u"plain", u"plain"},
      {u"a-b_c.d/e:f?g*h@i#j$k+l\\m", u"a-b_c.d/e:f?g*h@i#j$k+l\\m"},
      {u"\u00e9\u65e5", u"\u00e9\u65e5"},
      {u"", u"\"\""},
      {u"trailing\\", u"\"trailing\\\""},
      {u"a b", u"\"a b\""},
      {u"a&b|c<d>e", u"\"a&b|c<d>e\""},
      {u"^caret", u"\"^caret\""},
      {u"!x!", u"\"!x!\""},
      {u"(x)", u"\"(x)\""},
      {u"say \"hi\"", u"\"say \"\"hi\"\"\""},
      {u"100%", u"\"100%%cd:~,%\""},
      {u"%PATH%", u"\"%%cd:~,%PATH%%cd:~,%\""},
  };
  for (const auto& c : cases) {
    const auto line = batch_command_line(u"C:\\my dir\\run.bat", c.arg);
    ASSERT_TRUE(std::holds_alternative<std::u16string>(line)) << ::testing::PrintToString(c.arg);
    EXPECT_EQ(std::get<std::u16string>(line), before + c.escaped + u"\"");
  }
}

TEST(BatchCommandLine, ProtectsPercentSignsInTheScriptPath) {
  const auto line = batch_command_line(u"C:\\100%\\%PATH%.cmd", u"x");
  ASSERT_TRUE(std::holds_alternative<std::u16string>(line));
  EXPECT_EQ(std::get<std::u16string>(line),
            u"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\100%%cd:~,%\\%%cd:~,%PATH%%cd:~,%.cmd\" x\"");
}

TEST(BatchCommandLine, RefusesWhatCmdCannotTake) {
  const struct {
    std::u16string script, arg;
    BatchRefusal refusal;
  } cases[] = {
      {u"C:\\a\"b.bat", u"x", BatchRefusal::script_path},
      {u"C:\\dir\\", u"x", BatchRefusal::script_path},
      {u"C:\\run.bat", u"line\nbreak", BatchRefusal::argument},
      {u"C:\\run.bat", u"carriage\rreturn", BatchRefusal::argument},
      {u"C:\\run.bat", u"nul\0byte"s, BatchRefusal::argument},
  };
  for (const auto& c : cases) {
    const auto line = batch_command_line(c.script, c.arg);
    ASSERT_TRUE(std::holds_alternative<BatchRefusal>(line)) << ::testing::PrintToString(c.arg);
    EXPECT_EQ(std::get<BatchRefusal>(line), c.refusal);
  }
}

TEST(SearchPath, SplitsEntriesDroppingQuotesAndEmptyOnes) {
  EXPECT_EQ(split_search_path(u"C:\\a;;\"C:\\Program Files\\b\";D:\\c\\;"),
            (std::vector<std::u16string>{u"C:\\a", u"C:\\Program Files\\b", u"D:\\c\\"}));
  EXPECT_EQ(split_search_path(u""), std::vector<std::u16string>{});
  EXPECT_EQ(split_search_path(u";\"\";"), std::vector<std::u16string>{});
}

TEST(SearchPath, OnlyFullyQualifiedDirectoriesCount) {
  const struct {
    std::u16string path;
    bool qualified;
  } cases[] = {
      {u"C:\\", true},     {u"c:/tools", true}, {u"\\\\server\\share", true}, {u"\\\\?\\C:\\x", true},
      {u"//server/x", true}, {u"", false},      {u".", false},                {u"tools", false},
      {u"C:", false},      {u"C:tools", false}, {u"\\rooted", false},         {u"1:\\x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_fully_qualified(c.path), c.qualified) << ::testing::PrintToString(c.path);
}

// A file system of a few names and the search order of the real launcher.
class PrepareLaunch : public ::testing::Test {
 protected:
  std::variant<LaunchCommand, std::string> prepare(std::string_view path, std::string_view arg = "x") {
    return prepare_launch(path, arg, locator_);
  }
  std::string refusal(std::string_view path, std::string_view arg = "x") {
    auto result = prepare(path, arg);
    if (auto* text = std::get_if<std::string>(&result)) return *text;
    return "launched " + ::testing::PrintToString(std::get<LaunchCommand>(result).application);
  }
  std::u16string application(std::string_view path) {
    auto result = prepare(path);
    if (auto* command = std::get_if<LaunchCommand>(&result)) return command->application;
    ADD_FAILURE() << path << " refused: " << std::get<std::string>(result);
    return {};
  }

  std::set<std::u16string> files_;
  std::vector<std::u16string> directories_{u"C:\\service", u"C:\\Windows\\system32", u"C:\\Windows",
                                           u"D:\\tools\\"};
  ProgramLocator locator_{[this] { return directories_; },
                          [this](const std::u16string& path) { return files_.count(path) > 0; },
                          // No such directory under C:\nope, no such file elsewhere.
                          [](const std::u16string& path) { return path.rfind(u"C:\\nope\\", 0) == 0 ? 3u : 2u; },
                          [] { return std::u16string(u"C:\\Windows\\system32\\cmd.exe"); }};
};

TEST_F(PrepareLaunch, ChecksRunInTheirOrderAndTheFirstThatAppliesAnswers) {
  files_ = {u"C:\\service\\prog.exe", u"C:\\dir\\run.bat"};
  const std::string no_file_name = "program path has no file name";
  const std::string nul = "nul byte found in provided data";
  const std::string not_found = "program not found";
  const std::string winapi_nul = "strings passed to WinAPI cannot contain NULs";
  const struct {
    std::string path, arg, text;
  } cases[] = {
      {"", "x", no_file_name},
      {"C:\\dir\\", "x", no_file_name},
      {"dir/", "x", no_file_name},
      {"a\0/"s, "x\0"s, no_file_name},
      {"pro\0g"s, "x", nul},
      {"missing", "x\0"s, not_found},
      {"C:\\dir\\pro\0g.exe"s, "x\0"s, winapi_nul},
      {"./pro\0g"s, "x", winapi_nul},
      {"C:\\dir\\prog.exe", "a\0b"s, nul},
      {"prog", "a\0b"s, nul},
      {"C:\\dir\\run.bat", "a\0b"s, nul},
      {"C:\\dir\\run.bat", "two\nlines", "batch file arguments are invalid"},
      {"run.bat", "x", not_found},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.path, c.arg), c.text) << "path " << ::testing::PrintToString(c.path) << ", arg "
                                              << ::testing::PrintToString(c.arg);
}

TEST_F(PrepareLaunch, BareNameIsSearchedInOrderWithExeAssumedWithoutAnExtension) {
  const struct {
    std::set<std::u16string> files;
    std::string path;
    std::u16string found;  // empty: not found
  } cases[] = {
      {{u"C:\\service\\prog.exe", u"C:\\Windows\\system32\\prog.exe"}, "prog", u"C:\\service\\prog.exe"},
      {{u"C:\\Windows\\system32\\prog.exe", u"C:\\Windows\\prog.exe"},
       "prog",
       u"C:\\Windows\\system32\\prog.exe"},
      {{u"C:\\Windows\\prog.exe", u"D:\\tools\\prog.exe"}, "prog", u"C:\\Windows\\prog.exe"},
      {{u"D:\\tools\\prog.exe"}, "prog", u"D:\\tools\\prog.exe"},
      {{u"D:\\tools\\prog.exe"}, "prog.exe", u"D:\\tools\\prog.exe"},
      {{u"C:\\service\\prog"}, "prog", u""},
      {{u"C:\\Windows\\tool.com"}, "tool.com", u"C:\\Windows\\tool.com"},
      {{u"C:\\Windows\\tool.com.exe"}, "tool.com", u""},
      {{u"C:\\service\\.profile.exe"}, ".profile", u"C:\\service\\.profile.exe"},
      {{u"C:\\service\\\u00e9t\u00e9.exe"}, "\u00e9t\u00e9", u"C:\\service\\\u00e9t\u00e9.exe"},
  };
  for (const auto& c : cases) {
    files_ = c.files;
    SCOPED_TRACE(c.path);
    if (c.found.empty())
      EXPECT_EQ(refusal(c.path), "program not found");
    else
      EXPECT_EQ(application(c.path), c.found);
  }
}

TEST_F(PrepareLaunch, BareNameIsNeverLookedForRelativeToTheCurrentDirectory) {
  directories_ = {u"", u".", u"sub", u"\\rooted", u"C:drive"};
  files_ = {u"prog.exe", u"\\prog.exe", u".\\prog.exe", u"sub\\prog.exe", u"\\rooted\\prog.exe",
            u"C:drive\\prog.exe"};
  EXPECT_EQ(refusal("prog"), "program not found");
}

TEST_F(PrepareLaunch, PathWithADirectoryIsUsedAsGivenOrWithExeAppended) {
  const struct {
    std::set<std::u16string> files;
    std::string path;
    std::u16string application;
  } cases[] = {
      {{u"C:\\dir\\prog.exe"}, "C:\\dir\\prog", u"C:\\dir\\prog.exe"},
      {{u"C:\\dir\\prog", u"C:\\dir\\prog.exe"}, "C:\\dir\\prog", u"C:\\dir\\prog"},
      {{}, "C:\\dir\\prog", u"C:\\dir\\prog"},
      {{u"C:\\dir\\prog.EXE.exe"}, "C:\\dir\\prog.EXE", u"C:\\dir\\prog.EXE"},
      {{u"C:\\dir\\prog.txt.exe"}, "C:\\dir\\prog.txt", u"C:\\dir\\prog.txt.exe"},
      {{u"sub/prog.exe"}, "sub/prog", u"sub/prog.exe"},
      // Not searched: a directory part means exactly that directory.
      {{u"C:\\service\\prog.exe"}, ".\\prog", u".\\prog"},
  };
  for (const auto& c : cases) {
    files_ = c.files;
    EXPECT_EQ(application(c.path), c.application) << c.path;
  }
}

TEST_F(PrepareLaunch, CommandLineIsTheQuotedProgramAndTheQuotedArgument) {
  const struct {
    std::string arg;
    std::u16string line;
  } cases[] = {
      {"x", u"\"C:\\my dir\\prog.exe\" x"},
      {"", u"\"C:\\my dir\\prog.exe\" \"\""},
      {"a \"b\"\\", u"\"C:\\my dir\\prog.exe\" \"a \\\"b\\\"\\\\\""},
      {"\xC3\xA9", u"\"C:\\my dir\\prog.exe\" \u00e9"},
  };
  for (const auto& c : cases) {
    auto result = prepare("C:\\my dir\\prog.exe", c.arg);
    ASSERT_TRUE(std::holds_alternative<LaunchCommand>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<LaunchCommand>(result).application, u"C:\\my dir\\prog.exe");
    EXPECT_EQ(std::get<LaunchCommand>(result).command_line, c.line);
  }
}

TEST_F(PrepareLaunch, BatchFileRunsThroughCmd) {
  // The system drops the trailing dots and spaces when it looks the name up.
  files_ = {u"C:\\service\\found.cmd", u"C:\\dir\\run.bat", u"C:\\dir\\run.BAT. ."};
  const struct {
    std::string path;
    std::u16string script;
  } cases[] = {
      {"C:\\dir\\run.bat", u"C:\\dir\\run.bat"},
      {"C:\\dir\\run.BAT. .", u"C:\\dir\\run.BAT. ."},
      {"found.cmd", u"C:\\service\\found.cmd"},
  };
  for (const auto& c : cases) {
    auto result = prepare(c.path, "a b");
    ASSERT_TRUE(std::holds_alternative<LaunchCommand>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<LaunchCommand>(result).application, u"C:\\Windows\\system32\\cmd.exe");
    EXPECT_EQ(std::get<LaunchCommand>(result).command_line,
              u"cmd.exe /e:ON /v:OFF /d /c \"\"" + c.script + u"\" \"a b\"\"");
  }
}

TEST_F(PrepareLaunch, MissingBatchFileIsRefusedAsAMissingProgramIs) {
  files_ = {u"C:\\dir\\run.bat"};
  const struct {
    std::string path, arg;
    std::uint32_t code;
  } cases[] = {
      {"C:\\dir\\missing.bat", "x", 2},
      {"C:\\nope\\missing.cmd", "x", 3},
      {"C:\\dir\\missing.BAT. ", "x", 2},
      {"missing\\..\\missing.bat", "x", 2},
      // The script is looked for before its argument is judged, as a program would be.
      {"C:\\dir\\missing.bat", "two\nlines", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.path, c.arg), os_error_text(c.code)) << c.path;
  EXPECT_EQ(refusal("C:\\dir\\run.bat", "two\nlines"), "batch file arguments are invalid");
}

TEST_F(PrepareLaunch, CommandLineOverTheSystemLimitIsRefused) {
  // 32,767 UTF-16 units with the terminating NUL; the line counts after quoting and escaping.
  files_ = {u"C:\\dir\\run.bat"};
  const std::string program = "C:\\p.exe";  // the line is "C:\p.exe" and a space, then the argument
  const auto times = test::repeated;
  const struct {
    std::string what, path, arg;
    std::size_t line_length;
  } cases[] = {
      {"plain, at the limit", program, times("x", 32755), 32766},
      {"plain, one over", program, times("x", 32756), 32767},
      {"quotes escaped, at the limit", program, times("\"", 16376), 32765},
      {"quotes escaped, over", program, times("\"", 16377), 32767},
      {"surrogate pairs, at the limit", program, times("\xF0\x9F\x8E\x89", 16377), 32765},
      {"surrogate pairs, over", program, times("\xF0\x9F\x8E\x89", 16378), 32767},
      // Each % becomes eight characters, inside quotes, after cmd.exe's prefix and the script.
      {"percent signs for cmd.exe, under", "C:\\dir\\run.bat", times("%", 4000), 45 + 32002 + 1},
      {"percent signs for cmd.exe, over", "C:\\dir\\run.bat", times("%", 5000), 45 + 40002 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = prepare(c.path, c.arg);
    if (c.line_length < MAX_COMMAND_LINE) {
      ASSERT_TRUE(std::holds_alternative<LaunchCommand>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<LaunchCommand>(result).command_line.size(), c.line_length);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), os_error_text(206));  // ERROR_FILENAME_EXCED_RANGE
    }
  }
}

TEST_F(PrepareLaunch, ProgramNameWithAQuoteIsRefusedAsWindowsRefusesIt) {
  // 123: ERROR_INVALID_NAME.
  EXPECT_EQ(refusal("C:\\a\"b\\run.bat"), os_error_text(123));
  EXPECT_EQ(refusal("C:\\a\"b\\prog.exe"), os_error_text(123));
}

}  // namespace
}  // namespace keso::os
