/*
 * Answers the tests' questions about processes on Linux by reading /proc: the directory of this
 * executable, whether another process is still running, and this process's descriptors, threads
 * and memory fields. Each reader falls back to a neutral result when its /proc entry cannot be
 * read: the bare name, false, 0, an empty set or -1.
 */
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace keso::test {

std::string helper_program(std::string_view name) {
  char self[PATH_MAX];
  // readlink writes no terminator, so the length comes from `n`; on failure `n` is -1 and the
  // string stays empty.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Keeps everything up to and including the last slash. On an empty string rfind gives npos, npos
  // + 1 wraps to 0, and the bare name is returned.
  dir.erase(dir.rfind('/') + 1);
  return dir + std::string(name);
}

bool process_alive(std::uint64_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in parentheses may itself hold spaces or ')', so the state is read two
  // characters after the last ')': in "42 (a) b) S 1" it is 'S'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::size_t open_handle_count() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

std::set<std::string> open_handle_names() {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    // Each name is the descriptor number and its link target, such as "3 /dev/null"; a link that
    // cannot be read gives an empty target.
    names.insert(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return names;
}

long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    // Matches only the whole name followed by a colon: "VmHWM:" matches field "VmHWM", and
    // "VmHWM2:" does not.
    if (name.size() == field.size() + 1 && name.compare(0, field.size(), field) == 0 && name.back() == ':' &&
        status >> value)
      return value;
    // Skips the rest of the line, up to 1024 characters, so a value or unit such as "kB" is never
    // taken for a field name.
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

}  // namespace keso::test
