#pragma once
// Decoding a start request's complete body (a JSON text) into its StartParams.
#include <string_view>
#include <variant>

#include "api/request/json_decode_error.hpp"
#include "hub/start_params.hpp"

namespace keso {

// The body is an object with the string members "path" and "arg" (any order; members with
// other names must be well-formed JSON and are skipped) or the array [path, arg]. Any other
// body gives the first error met, placed at a line and byte column of the body. One forward
// pass; nesting inside skipped members is tracked on the heap, so its depth is unlimited.
std::variant<StartParams, JsonDecodeError> decode_start_params(std::string_view body);

}  // namespace keso
