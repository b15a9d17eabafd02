// What only the Windows launcher does: the program lookup, batch files through cmd.exe, the
// command-line limit, the exit code of a terminated child, the handles a child inherits and
// the standard-error pipe that no other program can take.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch_support.hpp"
#include "os/system_error.hpp"
#include "text/utf.hpp"
#include "os/process.hpp"
#include "test_support.hpp"

namespace keso::os {
namespace {

using test::drain;
using test::helper_program;
using test::launch;
using test::reported_arguments;
namespace fs = std::filesystem;

fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::wstring wide(const std::string& text) {
  const std::u16string wide = utf8_to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// The arguments that print_args reports when launched (directly or not) as `path`.
std::vector<std::string> arguments_received(const std::string& path, const std::string& arg) {
  LaunchedChild child = launch(path, arg);
  const auto output = drain(child.standard_error);
  child.process.wait();
  return reported_arguments(output.bytes);
}

class TempDirectory : public ::testing::Test {
 protected:
  TempDirectory() {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("keso-launch-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  ~TempDirectory() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A copy of print_args under another name, in the temporary directory.
  std::string planted(const std::string& file_name) {
    const fs::path copy = dir_ / file_name;
    fs::copy_file(from_utf8(helper_program("print_args")), copy);
    return to_utf8(copy);
  }

  fs::path dir_;
};

TEST(LaunchChildWindows, BareNameIsFoundBesideTheServiceWithExeAssumed) {
  EXPECT_EQ(arguments_received("print_args", "x"), std::vector<std::string>{"x"});
}

TEST(LaunchChildWindows, PathWithADirectoryGetsExeAppendedWhenOnlyThatExists) {
  std::string path = helper_program("print_args");
  path.resize(path.size() - 4);  // without ".exe"
  EXPECT_EQ(arguments_received(path, "x"), std::vector<std::string>{"x"});
}

TEST_F(TempDirectory, BareNameIsFoundOnPath) {
  planted("keso-path-probe.exe");
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring saved(size, L'\0');
  saved.resize(GetEnvironmentVariableW(L"PATH", saved.data(), size));
  SetEnvironmentVariableW(L"PATH", (L"C:\\keso-nowhere;" + wide(to_utf8(dir_)) + L";" + saved).c_str());
  EXPECT_EQ(arguments_received("keso-path-probe", "x"), std::vector<std::string>{"x"});
  SetEnvironmentVariableW(L"PATH", saved.c_str());
}

TEST_F(TempDirectory, CurrentDirectoryIsNeverSearched) {
  planted("keso-cwd-probe.exe");
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  const auto result = launch_child("keso-cwd-probe", "x");
  fs::current_path(saved);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "program not found");
}

TEST_F(TempDirectory, BatchFileRunsWithTheArgumentIntact) {
  // The script hands its %1 on to print_args, so what arrives there is what cmd.exe made of
  // the command line. A %1 that ends in a backslash or holds quotes does not survive that second
  // hop, so those cases are left to the command-line tests.
  // Its directory's name would expand, too, if cmd.exe were not kept from it.
  SetEnvironmentVariableW(L"KESO_ELSEWHERE", L"elsewhere");
  fs::create_directory(dir_ / "%KESO_ELSEWHERE%");
  const fs::path script = dir_ / "%KESO_ELSEWHERE%" / "forward args.bat";
  std::ofstream(script, std::ios::binary) << "@\"" << helper_program("print_args") << "\" %1\r\n";
  const struct {
    std::string arg;
    bool percent;
  } cases[] = {
      {"plain", false},     {"two words", false}, {"", false},         {"a&b|c<d>e", false},
      {"^caret", false},    {"!bang!", false},    {"(paren)", false},  {"\xC3\xA9t\xC3\xA9", false},
      {"100%", true},       {"%PATH%", true},     {"%%cd:~,%", true},
  };
  for (const auto& c : cases) {
    // Wine's cmd.exe expands percent signs once more in the text it puts in place of %1, which
    // Windows does not; the /c line itself it reads as Windows does.
    if (c.percent && test::under_wine()) continue;
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(arguments_received(to_utf8(script), c.arg), std::vector<std::string>{c.arg});
  }
  SetEnvironmentVariableW(L"KESO_ELSEWHERE", nullptr);
}

TEST_F(TempDirectory, BatchFileArgumentThatCmdCannotTakeIsRefused) {
  const fs::path script = dir_ / "run.cmd";
  std::ofstream(script, std::ios::binary) << "@echo ran 1>&2\r\n";
  for (const char* arg : {"two\nlines", "carriage\rreturn"}) {
    const auto result = launch_child(to_utf8(script), arg);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "batch file arguments are invalid");
  }
}

TEST_F(TempDirectory, MissingBatchFileGivesTheTextOfAMissingProgram) {
  // cmd.exe would start and say so only in its own output: the script is answered for as the
  // system answers for a program missing at the same place.
  for (const std::string& directory : {to_utf8(dir_), std::string("C:\\keso-nowhere")}) {
    const auto missing_program = launch_child(directory + "\\missing.exe", "x");
    ASSERT_TRUE(std::holds_alternative<std::string>(missing_program));
    const std::string text = std::get<std::string>(missing_program);
    EXPECT_TRUE(text == os_error_text(2) || text == os_error_text(3)) << text;
    for (const char* name : {"missing.bat", "missing.cmd"}) {
      SCOPED_TRACE(directory + "\\" + name);
      const auto result = launch_child(directory + "\\" + name, "x");
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), text);
    }
  }
}

TEST(LaunchChildWindows, CommandLineOverTheSystemLimitIsRefusedBeforeLaunching) {
  // The line is the quoted program, a space and the argument; with its NUL, one unit too many.
  // (Wine starts the child with such a line cut short instead of refusing it.)
  const std::string program = helper_program("print_args");
  const std::size_t over = 32767 - (program.size() + 3);
  const auto result = launch_child(program, std::string(over, 'x'));
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), os_error_text(ERROR_FILENAME_EXCED_RANGE));
  // A long one within the limit arrives whole.
  EXPECT_EQ(arguments_received(program, std::string(30000, 'y')), std::vector<std::string>{std::string(30000, 'y')});
}

// The name of a pipe, as the system gives it for one of its ends: "\\name".
std::wstring pipe_name(HANDLE pipe) {
  alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 1024];
  if (!GetFileInformationByHandleEx(pipe, FileNameInfo, buffer, sizeof buffer)) {
    ADD_FAILURE() << "no name for the pipe: " << GetLastError();
    return {};
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

TEST(LaunchChildWindows, StandardErrorPipeAdmitsNoOtherProgram) {
  LaunchedChild first = launch(helper_program("child_script"), "w");
  LaunchedChild second = launch(helper_program("child_script"), "w");
  const HANDLE pipe = first.standard_error.release();
  const HANDLE other = second.standard_error.release();
  const std::wstring name = pipe_name(pipe);

  // A name no one can guess: 128 random bits, new for every launch.
  EXPECT_EQ(name.size(), 6u + 32u) << std::string(name.begin(), name.end());
  EXPECT_EQ(name.rfind(L"\\keso-", 0), 0u);
  EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef", 6), std::wstring::npos);
  EXPECT_NE(name, pipe_name(other));

  // Neither a second instance under the name nor a second client is let in.
  const std::wstring path = L"\\\\.\\pipe" + name;
  const HANDLE instance = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  const DWORD instance_error = GetLastError();
  EXPECT_EQ(instance, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(instance_error == ERROR_PIPE_BUSY || instance_error == ERROR_ACCESS_DENIED) << instance_error;
  if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
  const HANDLE client = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD client_error = GetLastError();
  EXPECT_EQ(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client_error, static_cast<DWORD>(ERROR_PIPE_BUSY));
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);

  // Its access list has one entry, which admits this process's own account.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1u);
  void* entry = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &entry));
  const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char user[512];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&ace->SidStart), reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  CloseHandle(token);
  LocalFree(descriptor);

  for (LaunchedChild* child : {&first, &second}) {
    child->process.terminate();
    child->process.wait();
  }
  CloseHandle(pipe);
  CloseHandle(other);
}

TEST(LaunchChildWindows, LaunchesWhenTheServiceHasNoStandardInputOrOutput) {
  // As under the service control manager, which starts services without them.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  for (const HANDLE none : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    SetStdHandle(STD_INPUT_HANDLE, none);
    SetStdHandle(STD_OUTPUT_HANDLE, none);
    const auto received = arguments_received(helper_program("print_args"), "x");
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    EXPECT_EQ(received, std::vector<std::string>{"x"});
  }
}

TEST(LaunchChildWindows, TerminatedChildExitsWithCodeOne) {
  LaunchedChild child = launch(helper_program("child_script"), "w");
  // A handle of our own keeps the ended process's exit code readable after the wait.
  const auto id = static_cast<DWORD>(child.process.id());
  const HANDLE observer = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  ASSERT_NE(observer, nullptr);
  child.process.terminate();
  child.process.wait();
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(observer, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(observer);
}

TEST(LaunchChildWindows, ChildInheritsNoOtherInheritableHandle) {
  // An inheritable write end that only the test holds: its pipe breaks as soon as the test
  // closes it, unless the child inherited a copy.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  LaunchedChild child = launch(helper_program("child_script"), "w");
  CloseHandle(write_end);
  const bool broken = test::eventually([&] {
    const bool peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, nullptr, nullptr);
    return !peeked && GetLastError() == ERROR_BROKEN_PIPE;
  });
  EXPECT_TRUE(broken);
  EXPECT_TRUE(test::process_alive(child.process.id()));
  child.process.terminate();
  child.process.wait();
  CloseHandle(read_end);
}

}  // namespace
}  // namespace keso::os
