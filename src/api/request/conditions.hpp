#pragma once
// The request fields that make a logs read conditional (If-None-Match) and let it wait for a
// change (Prefer: wait). Pure code.
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "http/message.hpp"

namespace keso {

// Whether the If-None-Match fields name `etag` (a quoted entity tag) by the weak comparison of
// RFC 9110 8.8.3.2, or are "*". False without any such field, and when one of them is not a
// list of entity tags: the whole condition is then ignored.
bool none_match_names(std::span<const http::HeaderField> fields, std::string_view etag);

// Whether the request has an If-None-Match condition that can be read (see above).
bool has_none_match(std::span<const http::HeaderField> fields);

// The seconds of the first "wait" preference (RFC 7240 4.3) in the Prefer fields, or none.
std::optional<std::chrono::seconds> preferred_wait(std::span<const http::HeaderField> fields);

}  // namespace keso
