// The field checks that decide a request's framing or its host, on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/field_syntax.hpp"

namespace keso::http::detail {
namespace {

// Valid: an empty host, a colon with no port, bracketed literals, percent-escapes with two hex
// digits, and characters such as '_', '~' and ','. Invalid: a space or tab, a second colon outside
// brackets, brackets that are unclosed or empty or followed by text, short or non-hex escapes,
// '/', '@', and non-ASCII bytes.
TEST(FieldSyntax, HostValues) {
  const std::vector<std::string> valid = {"", "127.0.0.1", "127.0.0.1:47890", "localhost", "LocalHost:",
                                          "[::1]", "[::1]:80", "a-b.c_d~e", "x%41y", "a,b", "[v1.x]"};
  const std::vector<std::string> invalid = {"127.0.0.1 x", "127.0.0.1, 127.0.0.1", "a:b", "a:1:2", "[::1",
                                            "[]", "[::1]x", "a%4", "a%zz", "a/b", "a@b", "a\tb", "caf\xc3\xa9"};
  for (const auto& v : valid) EXPECT_TRUE(is_valid_host(v)) << v;
  for (const auto& v : invalid) EXPECT_FALSE(is_valid_host(v)) << v;
}

// Only a lone "chunked" counts as chunked, in any case and with surrounding spaces or empty list
// elements. Another coding, a repeated "chunked" or a parameter gives other. An empty list, or a
// character such as '/' that cannot appear in a coding name, gives malformed.
TEST(FieldSyntax, TransferCodings) {
  struct Case {
    std::string value;
    TransferCoding coding;
  };
  const std::vector<Case> cases = {
      {"chunked", TransferCoding::chunked},    {"Chunked", TransferCoding::chunked},
      {" chunked ,", TransferCoding::chunked}, {"gzip, chunked", TransferCoding::other},
      {"chunked, chunked", TransferCoding::other}, {"chunked;x=1", TransferCoding::other},
      {"gzip", TransferCoding::other},         {"", TransferCoding::malformed},
      {",", TransferCoding::malformed},        {"chunked/1", TransferCoding::malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_coding_of(c.value), c.coding) << c.value;
}

}  // namespace
}  // namespace keso::http::detail
