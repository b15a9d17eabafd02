#include "launch_support.hpp"

namespace keso::test {

std::size_t handle_count() { return open_handle_count(); }

bool under_wine() { return false; }

}  // namespace keso::test
