/*
 * Fills one growing text buffer with a request head's method, target, authority and fields. Each
 * is recorded as an offset and length rather than a view, because appending may move the buffer;
 * request() turns the offsets into views only after everything has been added. clear() keeps the
 * capacity for the next request, and trim() drops it past a size.
 */
#include "http/request_head.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace keso::http::detail {

namespace {

constexpr std::size_t kept_arena_capacity = 8 * 1024;
constexpr std::size_t kept_field_capacity = 64;

}  // namespace

void RequestHead::clear() {
  arena_.clear();
  spans_.clear();
  fields_.clear();
  method_ = target_ = authority_ = host_ = Span{};
  has_authority_ = false;
  host_count_ = 0;
}

void RequestHead::trim() {
  // Swapping with an empty container is what actually frees the memory; clear() alone keeps the
  // capacity.
  if (arena_.capacity() > kept_arena_capacity) std::string().swap(arena_);
  if (spans_.capacity() > kept_field_capacity) std::vector<FieldSpan>().swap(spans_);
  if (fields_.capacity() > kept_field_capacity) std::vector<HeaderField>().swap(fields_);
}

RequestHead::Span RequestHead::add(std::string_view text) {
  const Span span{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(text.size())};
  arena_.append(text);
  return span;
}

void RequestHead::set_authority(std::string_view text) {
  authority_ = add(text);
  has_authority_ = true;
}

void RequestHead::add_field(std::string_view name, std::string_view value) {
  const FieldSpan field{add(name), add(value)};
  spans_.push_back(field);
  // Only the first Host field is kept as the host; later ones only raise the count, which callers
  // can check.
  if (equal_ignoring_case(name, "host") && host_count_++ == 0) host_ = field.value;
}

Request RequestHead::request(Version version, BodySource* body) {
  fields_.clear();
  fields_.reserve(spans_.size());
  for (const FieldSpan& f : spans_) fields_.push_back(HeaderField{view(f.name), view(f.value)});
  Request request;
  request.version = version;
  request.method = view(method_);
  request.target = view(target_);
  // An authority given through set_authority wins over any Host field.
  if (has_authority_)
    request.authority = view(authority_);
  else if (host_count_ > 0)
    request.authority = view(host_);
  request.fields = fields_;
  request.body = body;
  return request;
}

}  // namespace keso::http::detail
