#include "http/memory_return.hpp"

namespace keso::http::detail {

// The process heap decommits what is freed by itself.
void give_free_memory_back() {}

}  // namespace keso::http::detail
