#pragma once
// What the Windows launcher decides before it asks the system for anything: the checks of the
// program path, the program lookup, the batch-file rules and the command line. No system calls
// (the lookup's are passed in), so the tests of both platforms cover it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keso::os {

// Appends `arg` quoted so that CommandLineToArgvW gives it back as one unchanged argument.
void append_quoted_argument(std::u16string& line, std::u16string_view arg);

// Whether Windows would run this program file as a batch script: a .bat or .cmd name, ignoring
// case and the trailing dots and spaces that the system drops from file names.
bool is_batch_file(std::u16string_view path);

enum class BatchRefusal {
  script_path,  // contains a quote or ends in a backslash: it cannot be quoted for cmd.exe
  argument,     // contains CR, LF or NUL, which cmd.exe cannot take inside an argument
};

// The command line that runs `script` through cmd.exe with the one argument `arg`, escaped for
// cmd.exe's own parsing, which is not CommandLineToArgvW's.
std::variant<std::u16string, BatchRefusal> batch_command_line(std::u16string_view script,
                                                              std::u16string_view arg);

// The entries of a PATH value, with the quotes some entries carry removed and empty ones dropped.
std::vector<std::u16string> split_search_path(std::u16string_view value);

// Whether a path names its place without help from the current directory or drive.
bool is_fully_qualified(std::u16string_view path);

// The lookups that launching needs; the Windows launcher passes the system's, the tests fakes.
struct ProgramLocator {
  // Where a bare program name is looked for, in order. Entries that are not fully qualified are
  // skipped, so the current directory is never searched.
  std::function<std::vector<std::u16string>()> search_directories;
  // Whether a file (not a directory) exists at the path.
  std::function<bool(const std::u16string&)> is_file;
  // For a path where is_file finds none, the system's error code for it: 2 (no such file) or 3
  // (no such directory), as the system gives when asked to start a program there.
  std::function<std::uint32_t(const std::u16string&)> missing_file_error;
  // Full path of cmd.exe.
  std::function<std::u16string()> command_interpreter;
};

// The longest command line that CreateProcessW takes, its terminating NUL included.
inline constexpr std::size_t MAX_COMMAND_LINE = 32767;

struct LaunchCommand {
  std::u16string application;   // for CreateProcessW's lpApplicationName
  std::u16string command_line;  // for its lpCommandLine
};

// The program to start and its command line for `path` with the one argument `arg`, or the
// launch error text of a check that fails before the system is asked to start anything. A batch
// script must exist (cmd.exe would start, and only then fail to find it), and the command line
// must fit (the system may shorten a longer one rather than refuse it).
std::variant<LaunchCommand, std::string> prepare_launch(std::string_view path, std::string_view arg,
                                                        const ProgramLocator& locator);

}  // namespace keso::os
