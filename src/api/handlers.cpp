#include "api/handlers.hpp"

#include "hub/child_slot.hpp"
#include "hub/log_buffer.hpp"
#include "api/rejection.hpp"

namespace keso {
namespace {

http::Response plain_text(std::string body) { return {200, PLAIN_TEXT_UTF8, std::move(body)}; }

}  // namespace

http::Response handle_ping() { return plain_text(std::string(PING_REPLY)); }

http::Response handle_start(StartParams params) { return plain_text(start_child(std::move(params))); }

http::Response handle_stop() { return plain_text(stop_child()); }

http::Response handle_logs() {
  http::Response response = plain_text(collect_logs());
  response.content_type = "text/plain";
  return response;
}

}  // namespace keso
