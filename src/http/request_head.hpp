#pragma once
// Storage for one request head: the texts live in one reusable buffer and the Request handed to
// the application views into it, so a request costs no allocation once the buffers have grown.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace keso::http::detail {

class RequestHead {
 public:
  void clear();
  // Gives back memory a very large head left behind.
  void trim();

  void set_method(std::string_view text) { method_ = add(text); }
  void set_target(std::string_view text) { target_ = add(text); }
  void set_authority(std::string_view text);
  void add_field(std::string_view name, std::string_view value);

  std::string_view method() const { return view(method_); }
  // Number of Host fields received.
  unsigned host_count() const { return host_count_; }
  // The memory it holds, as the answer budget counts it.
  std::size_t held_bytes() const {
    return arena_.capacity() + spans_.capacity() * sizeof(FieldSpan) + fields_.capacity() * sizeof(HeaderField);
  }

  // The views stay valid until the next clear(); nothing may be added in between.
  Request request(Version version, BodySource* body);

 private:
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
  };

  Span add(std::string_view text);
  std::string_view view(Span span) const { return {arena_.data() + span.at, span.size}; }

  std::string arena_;
  std::vector<FieldSpan> spans_;
  std::vector<HeaderField> fields_;
  Span method_;
  Span target_;
  Span authority_;
  Span host_;
  bool has_authority_ = false;
  unsigned host_count_ = 0;
};

}  // namespace keso::http::detail
