#pragma once
// The four route handlers: each calls the process hub and answers 200 with a plain-text body.
#include "http/message.hpp"
#include "hub/start_params.hpp"

namespace keso {

inline constexpr std::string_view PING_REPLY = "2024125";

http::Response handle_ping();
http::Response handle_start(StartParams params);
http::Response handle_stop();
http::Response handle_logs();

}  // namespace keso
