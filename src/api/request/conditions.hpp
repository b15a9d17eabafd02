#pragma once
// The request fields that make a logs read conditional (If-None-Match) and let it wait for a
// change (Prefer: wait). Pure code.
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "http/message.hpp"

namespace keso {

// Whether one of the If-None-Match fields names `etag` (a quoted entity tag) by the weak
// comparison of RFC 9110 8.8.3.2, or is "*". False without any such field, and for a field
// that is not a list of entity tags.
bool none_match_names(std::span<const http::HeaderField> fields, std::string_view etag);

// Whether the request has an If-None-Match field at all.
bool has_none_match(std::span<const http::HeaderField> fields);

// The seconds of the first "wait" preference (RFC 7240 4.3) in the Prefer fields, or none.
std::optional<std::chrono::seconds> preferred_wait(std::span<const http::HeaderField> fields);

}  // namespace keso
