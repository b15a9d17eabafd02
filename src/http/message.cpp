#include "http/message.hpp"

#include "http/request_head.hpp"

namespace keso::http {

std::optional<std::string_view> Request::field(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (detail::equal_ignoring_case(f.name, name)) return f.value;
  }
  return std::nullopt;
}

}  // namespace keso::http
