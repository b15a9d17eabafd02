#include <malloc.h>

#include "http/memory_return.hpp"

namespace keso::http::detail {

// Every arena's free pages, not only those at the top of each heap.
void give_free_memory_back() { ::malloc_trim(0); }

}  // namespace keso::http::detail
