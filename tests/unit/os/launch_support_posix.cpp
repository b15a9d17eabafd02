#include "launch_support.hpp"

namespace keso::test {

bool under_wine() { return false; }

}  // namespace keso::test
