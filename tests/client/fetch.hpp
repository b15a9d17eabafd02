#pragma once
// HTTP requests through libcurl (Linux only): HTTP/1.0, HTTP/1.1, or HTTP/2 with prior knowledge.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raw_connection.hpp"

namespace keso::test {

enum class HttpMode { http10, http11, http2 };

const char* mode_name(HttpMode mode);

struct FetchResult {
  std::string error;  // curl's description when no complete response arrived; empty otherwise
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // of the final response; names lower-cased
  std::string body;
  long local_port = 0;  // the client side of the connection used

  std::optional<std::string> field(std::string_view lower_name) const;
  std::size_t count(std::string_view lower_name) const;
};

struct FetchRequest {
  FetchRequest(std::string m = "GET", std::string t = "/", std::vector<std::string> h = {},
               std::optional<std::string> b = std::nullopt)
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}

  std::string method;
  std::string target;
  // Header lines in curl's syntax: "Name: value" adds or replaces, "Name:" removes a field curl
  // would add, "Name;" sends it empty. Without a content-type line, a request with a body has none
  // (curl's form default is removed).
  std::vector<std::string> headers;
  std::optional<std::string> body;  // sent whenever present, even when empty
  long timeout_ms = 60000;          // for the whole exchange
};

// HEAD is sent as a HEAD (no body awaited); other methods verbatim. The target is sent as given
// (no normalisation of dot segments); it must begin with "/".
FetchResult fetch(HttpMode mode, std::string_view host, std::uint16_t port, const FetchRequest& request);
FetchResult fetch(HttpMode mode, std::string_view host, std::uint16_t port, std::string_view method,
                  std::string_view target, const std::vector<std::string>& headers = {},
                  std::optional<std::string_view> body = std::nullopt);

// HTTP/2 with prior knowledge, all requests multiplexed on one connection, through nghttp2's
// client (libcurl 7.88 cannot reuse a prior-knowledge connection). Calls `on_done(index, result)`
// on this thread as each one completes (so a test can release a handler that blocks another
// stream) and returns the results in request order. A stream reset with NO_ERROR after a complete
// answer counts as answered. `timeout_ms` of the first request bounds the whole exchange.
struct MultiplexedResults {
  std::vector<FetchResult> results;
  std::vector<std::size_t> completion_order;
};
MultiplexedResults fetch_multiplexed(std::string_view host, std::uint16_t port, const std::vector<FetchRequest>& requests,
                                     const std::function<void(std::size_t, const FetchResult&)>& on_done = {});

}  // namespace keso::test
