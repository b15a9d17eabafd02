#include "os/command_line.hpp"

#include <cstdint>

#include "os/launch_checks.hpp"
#include "os/system_error.hpp"
#include "text/utf.hpp"

namespace keso::os {
namespace {

// ERROR_INVALID_NAME: what Windows answers for a file name holding a quote.
constexpr std::uint32_t invalid_name_code = 123;
// ERROR_FILENAME_EXCED_RANGE: what Windows answers for a command line that is too long.
constexpr std::uint32_t too_long_code = 206;

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool ends_with_ignoring_case(std::u16string_view text, std::u16string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  text.remove_prefix(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower_suffix[i]) return false;
  return true;
}

// A dot after the first character; ".profile" is a name, not an extension.
bool has_extension(std::u16string_view file_name) {
  const auto dot = file_name.rfind(u'.');
  return dot != std::u16string_view::npos && dot > 0;
}

std::u16string join(std::u16string_view directory, std::u16string_view name) {
  std::u16string path(directory);
  if (!is_separator(path.back())) path.push_back(u'\\');
  path.append(name);
  return path;
}

// Characters that cmd.exe never treats specially, so an argument made of them needs no quotes.
bool is_plain_for_cmd(char16_t c) {
  if (c >= 0x80) return true;
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"#$*+-./:?@\\_").find(c) != std::u16string_view::npos;
}

// cmd.exe expands %name% even inside quotes; this expands to a lone percent sign.
void append_for_cmd(std::u16string& line, char16_t c) {
  if (c == u'%')
    line.append(u"%%cd:~,%");
  else
    line.push_back(c);
}

void append_batch_argument(std::u16string& line, std::u16string_view arg) {
  bool quote = arg.empty() || arg.back() == u'\\';
  for (char16_t c : arg) quote = quote || !is_plain_for_cmd(c);
  if (!quote) {
    line.append(arg);
    return;
  }
  line.push_back(u'"');
  for (char16_t c : arg) {
    if (c == u'"')
      line.append(u"\"\"");
    else
      append_for_cmd(line, c);
  }
  line.push_back(u'"');
}

std::variant<std::u16string, std::string> find_bare_name(std::u16string_view name,
                                                         const ProgramLocator& locator) {
  std::u16string file_name(name);
  if (!has_extension(name)) file_name += u".exe";
  for (const std::u16string& directory : locator.search_directories()) {
    if (!is_fully_qualified(directory)) continue;
    std::u16string candidate = join(directory, file_name);
    if (locator.is_file(candidate)) return candidate;
  }
  return std::string("program not found");
}

// A path with a directory part is used as given, unless only its ".exe" form names a file.
std::u16string with_directory(std::u16string path, const ProgramLocator& locator) {
  if (ends_with_ignoring_case(path, u".exe") || locator.is_file(path)) return path;
  std::u16string exe = path + u".exe";
  return locator.is_file(exe) ? exe : path;
}

}  // namespace

void append_quoted_argument(std::u16string& line, std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    line.append(arg);
    return;
  }
  // Inside quotes, backslashes are literal except in a run that ends at a quote, where each
  // pair gives one backslash: double such runs, and the run before the closing quote.
  line.push_back(u'"');
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, u'\\');
  line.push_back(u'"');
}

bool is_batch_file(std::u16string_view path) {
  while (!path.empty() && (path.back() == u'.' || path.back() == u' ')) path.remove_suffix(1);
  return ends_with_ignoring_case(path, u".bat") || ends_with_ignoring_case(path, u".cmd");
}

std::variant<std::u16string, BatchRefusal> batch_command_line(std::u16string_view script,
                                                              std::u16string_view arg) {
  if (script.find(u'"') != std::u16string_view::npos || script.empty() || script.back() == u'\\')
    return BatchRefusal::script_path;
  if (arg.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos)
    return BatchRefusal::argument;
  // With /c and more than two quotes, cmd.exe drops the first and the last quote of the rest
  // of the line and runs what remains: "script" arg.
  std::u16string line = u"cmd.exe /e:ON /v:OFF /d /c \"\"";
  // The path would be expanded as well: a directory may well be named %TEMP%.
  for (char16_t c : script) append_for_cmd(line, c);
  line.append(u"\" ");
  append_batch_argument(line, arg);
  line.push_back(u'"');
  return line;
}

std::vector<std::u16string> split_search_path(std::u16string_view value) {
  std::vector<std::u16string> entries;
  while (!value.empty()) {
    const auto semicolon = value.find(u';');
    std::u16string entry;
    // File names cannot hold quotes, so dropping them all loses nothing.
    for (char16_t c : value.substr(0, semicolon))
      if (c != u'"') entry.push_back(c);
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (semicolon == std::u16string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return entries;
}

bool is_fully_qualified(std::u16string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;  // UNC, \\?\ .
  const char16_t drive = ascii_lower(path.empty() ? u'\0' : path[0]);
  return path.size() >= 3 && drive >= u'a' && drive <= u'z' && path[1] == u':' && is_separator(path[2]);
}

std::variant<LaunchCommand, std::string> prepare_launch(std::string_view path, std::string_view arg,
                                                        const ProgramLocator& locator) {
  auto checked = check_program_path(path, "/\\");
  if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
  const bool bare = std::get<ProgramPath>(checked) == ProgramPath::bare;
  std::u16string application;
  if (bare) {
    auto found = find_bare_name(utf8_to_utf16(path), locator);
    if (auto* text = std::get_if<std::string>(&found)) return std::move(*text);
    application = std::get<std::u16string>(std::move(found));
  }
  if (auto refused = check_argument(arg)) return std::move(*refused);
  if (!bare) application = with_directory(utf8_to_utf16(path), locator);

  const std::u16string wide_arg = utf8_to_utf16(arg);
  LaunchCommand command;
  if (is_batch_file(application)) {
    auto line = batch_command_line(application, wide_arg);
    const auto* refusal = std::get_if<BatchRefusal>(&line);
    if (refusal && *refusal == BatchRefusal::script_path) return os_error_text(invalid_name_code);
    // cmd.exe is the program the system starts, so only we can say that the script is missing.
    if (!locator.is_file(application)) return os_error_text(locator.missing_file_error(application));
    if (refusal) return std::string("batch file arguments are invalid");
    command = {locator.command_interpreter(), std::get<std::u16string>(std::move(line))};
  } else {
    // The program name is the child's first argument, which CommandLineToArgvW ends at the next
    // quote whatever precedes it; no file name holds one, so refuse as the system would.
    if (application.find(u'"') != std::u16string::npos) return os_error_text(invalid_name_code);
    command.command_line = u"\"" + application + u"\" ";
    append_quoted_argument(command.command_line, wide_arg);
    command.application = std::move(application);
  }
  if (command.command_line.size() + 1 > MAX_COMMAND_LINE) return os_error_text(too_long_code);
  return command;
}

}  // namespace keso::os
