#include "os/launch_checks.hpp"

namespace keso::os {

std::variant<ProgramPath, std::string> check_program_path(std::string_view path, std::string_view separators) {
  if (path.empty() || separators.find(path.back()) != std::string_view::npos)
    return std::string("program path has no file name");
  const bool bare = path.find_first_of(separators) == std::string_view::npos;
  if (path.find('\0') != std::string_view::npos)
    return std::string(bare ? "nul byte found in provided data" : "strings passed to WinAPI cannot contain NULs");
  return bare ? ProgramPath::bare : ProgramPath::with_directory;
}

std::optional<std::string> check_argument(std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return std::string("nul byte found in provided data");
  return std::nullopt;
}

}  // namespace keso::os
