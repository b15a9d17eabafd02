#pragma once
#include <string>

namespace keso {

// The decoded body of a start request: the program to launch and its one argument.
struct StartParams {
  std::string path;
  std::string arg;
};

}  // namespace keso
