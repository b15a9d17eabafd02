/*
 * Runs one blocking HTTP request through a libcurl easy handle and collects the status, header
 * fields, body and local port into a FetchResult. prepare builds an Easy that owns the handle, the
 * header list and every string curl reads from, and points the two write callbacks at its result.
 * fetch then performs the transfer, and finish records the error text and the response
 * information. The Easy must stay alive through curl_easy_perform, because curl reads the body
 * from it and writes into its error buffer and result.
 */
#include "fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace keso::test {

namespace {

void global_init() {
  static std::once_flag once;
  // call_once makes concurrent first callers run curl_global_init exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // CR and LF are trimmed too, because curl hands each header line to the callback with its line
  // ending.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* result = static_cast<FetchResult*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // Clearing on each status line keeps only the final response's fields, so fields sent with a
    // 100 Continue are dropped. The blank line that ends the head has no colon and adds nothing.
    result->fields.clear();  // a new (final or interim) response begins
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    result->fields.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // Returning the full count tells curl the data was taken; any other value makes curl abort the
  // transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<FetchResult*>(user)->body.append(data, size * count);
  return size * count;
}

// Not copyable because the destructor frees the handle and the list. It lives behind a unique_ptr
// so the addresses given to curl for the error buffer and the result stay fixed.
struct Easy {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string method;
  std::optional<std::string> body;
  char error[CURL_ERROR_SIZE] = {};
  FetchResult result;

  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
    if (headers) curl_slist_free_all(headers);
  }
};

std::unique_ptr<Easy> prepare(HttpMode mode, std::string_view host, std::uint16_t port, const FetchRequest& request) {
  global_init();
  auto e = std::make_unique<Easy>();
  e->handle = curl_easy_init();
  e->url = "http://" + std::string(host) + ":" + std::to_string(port) + request.target;
  e->method = request.method;
  e->body = request.body;
  CURL* h = e->handle;
  curl_easy_setopt(h, CURLOPT_URL, e->url.c_str());
  // PATH_AS_IS keeps dot segments, so the target is sent exactly as given.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // NOSIGNAL keeps curl from using signals, which matters when tests run transfers on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (std::getenv("KESO_CURL_VERBOSE")) curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  // "*" bypasses any proxy named in the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e->error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &e->result);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &e->result);
  switch (mode) {
    case HttpMode::http10: curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0); break;
    case HttpMode::http11: curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); break;
    case HttpMode::http2: curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE); break;
  }
  bool content_type_given = false;
  for (const std::string& line : request.headers) {
    e->headers = curl_slist_append(e->headers, line.c_str());
    if (lower(line).rfind("content-type", 0) == 0) content_type_given = true;
  }
  if (e->body) {
    // An empty "Content-Type:" line removes the form content type curl would otherwise add for
    // POSTFIELDS.
    if (!content_type_given) e->headers = curl_slist_append(e->headers, "Content-Type:");
    // An explicit size makes bodies containing NUL bytes, and empty bodies, go out exactly as
    // given.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e->body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, e->body->data());
  }
  // HEAD uses NOBODY so curl waits for no body. POST with a body and GET without one are curl's
  // defaults. Anything else, such as GET with a body or POST without one, is sent through
  // CUSTOMREQUEST.
  if (e->method == "HEAD")
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (e->method != (e->body ? "POST" : "GET"))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, e->method.c_str());
  if (e->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, e->headers);
  return e;
}

void finish(Easy& e, CURLcode code) {
  // Prefers the more detailed text curl wrote into the error buffer, and falls back to the generic
  // description of the code.
  if (code != CURLE_OK) e.result.error = e.error[0] ? e.error : curl_easy_strerror(code);
  // status stays 0 when no response line arrived.
  curl_easy_getinfo(e.handle, CURLINFO_RESPONSE_CODE, &e.result.status);
  curl_easy_getinfo(e.handle, CURLINFO_LOCAL_PORT, &e.result.local_port);
}

}  // namespace

const char* mode_name(HttpMode mode) {
  switch (mode) {
    case HttpMode::http10: return "HTTP/1.0";
    case HttpMode::http11: return "HTTP/1.1";
    case HttpMode::http2: return "HTTP/2";
  }
  return "?";
}

std::optional<std::string> FetchResult::field(std::string_view lower_name) const {
  for (const auto& [n, v] : fields)
    if (n == lower_name) return v;
  return std::nullopt;
}

std::size_t FetchResult::count(std::string_view lower_name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == lower_name; }));
}

FetchResult fetch(HttpMode mode, std::string_view host, std::uint16_t port, const FetchRequest& request) {
  auto e = prepare(mode, host, port, request);
  finish(*e, curl_easy_perform(e->handle));
  // The result is moved out before the Easy, and with it the handle, is destroyed.
  return std::move(e->result);
}

FetchResult fetch(HttpMode mode, std::string_view host, std::uint16_t port, std::string_view method,
                  std::string_view target, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body) {
  // Copies the views into owned strings; timeout_ms keeps its default of 60000.
  FetchRequest request{std::string(method), std::string(target), headers,
                       body ? std::optional<std::string>(std::string(*body)) : std::nullopt};
  return fetch(mode, host, port, request);
}

}  // namespace keso::test
