#pragma once
// The checks of a start's program path and argument that come before the system is asked for
// anything, with their texts: the same on every platform but for what separates directories.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keso::os {

// A bare name is looked up in the search path; a path with a directory is taken as it is.
enum class ProgramPath { bare, with_directory };

// The path's first checks: it must end in a file name and hold no NUL. `separators` are the
// characters that separate directories ("/" on POSIX, "/\\" on Windows).
std::variant<ProgramPath, std::string> check_program_path(std::string_view path, std::string_view separators);

// The argument's check, made once a bare name has been found: it must hold no NUL.
std::optional<std::string> check_argument(std::string_view arg);

}  // namespace keso::os
