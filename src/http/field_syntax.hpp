#pragma once
// Checks of request fields whose syntax decides how a request is framed or whom it names, kept
// apart from the parser so that they can be tested on their own.
#include <string_view>

namespace keso::http::detail {

// Whether a Host value is `uri-host [":" port]` (RFC 9112 3.2, RFC 3986 3.2.2): an IP literal in
// brackets, or a registered name or IPv4 address, then an optional port of digits. The empty
// value is valid (a request that names no host).
bool is_valid_host(std::string_view value);

// What a Transfer-Encoding value asks for, as far as this server decodes it.
enum class TransferCoding {
  chunked,       // exactly "chunked"
  other,         // a list that has a coding other than chunked, or chunked twice
  malformed,     // not a list of codings
};
TransferCoding transfer_coding_of(std::string_view value);

}  // namespace keso::http::detail
