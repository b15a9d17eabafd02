#pragma once
// The four route handlers: each answers 200 with a plain-text body; start and stop await the
// hub, and so does a logs read that waits for a change. Start, stop and logs answers say the
// child's state (keso-child) and where they stand in the log sequence (keso-log).
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "http/message.hpp"
#include "http/server.hpp"
#include "hub/hub.hpp"
#include "hub/start_params.hpp"

namespace keso {

inline constexpr std::string_view PING_REPLY = "2024125";
// The longest a logs read waits for a change, whatever it asks for.
inline constexpr std::chrono::seconds LONGEST_LOGS_WAIT{30};

http::Response handle_ping();
boost::asio::awaitable<http::Response> handle_start(Hub& hub, StartParams params);
boost::asio::awaitable<http::Response> handle_stop(Hub& hub);
// With If-None-Match naming the current etag: 304, or with Prefer: wait=S, a wait of up to S
// seconds for a change (`longest_wait` at most: the fuzzers, which must not sit idle, shorten it).
http::Answer handle_logs(Hub& hub, const http::Request& request,
                         std::chrono::milliseconds longest_wait = LONGEST_LOGS_WAIT);

}  // namespace keso
