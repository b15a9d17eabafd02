#pragma once
// The control API: the route table over the HTTP server facility.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "http/message.hpp"
#include "http/server.hpp"
#include "api/handlers.hpp"
#include "api/rejection.hpp"
#include "hub/hub.hpp"
#include "hub/start_params.hpp"

namespace keso {

inline constexpr std::uint16_t CONTROL_PORT = 47890;
// Larger start bodies are refused with 413: a Windows command line holds at most 32,767
// characters, so no real request comes near this.
inline constexpr std::size_t START_BODY_LIMIT = 1024 * 1024;

// Content type, then the whole body, then decoding; a refused content type leaves the body unread.
boost::asio::awaitable<std::variant<StartParams, RejectionKind>> read_start_params(http::Request& request);

// Refuses requests that a web page can make a browser send (a foreign Host or Origin), then
// tries the routes ping, start, stop, logs in order: method first, then the first path segment.
// Ping, logs and every refusal but the start body's are answered at once; start and stop are
// awaited, and so is a start body's refusal, which needs the body.
// A logs read waits for a change `longest_logs_wait` at most.
http::Answer dispatch_request(Hub& hub, http::Request& request,
                              std::chrono::milliseconds longest_logs_wait = LONGEST_LOGS_WAIT);

// Whether the Host and Origin fields (when present) name this machine.
bool is_local_request(const http::Request& request);

// The report written to standard error when the listener cannot be opened.
std::string bind_error_text(const http::ListenFailure& failure);

// Opens the listener on 127.0.0.1:CONTROL_PORT; false (with the failure) when it cannot.
bool open_control_listener(boost::asio::ip::tcp::acceptor& listener, http::ListenFailure& failure);

// Serves the control API over `hub` on an open listener until the process ends, each connection
// a task on `pool` (by default the listener's own executor).
boost::asio::awaitable<void> serve_control_api(boost::asio::ip::tcp::acceptor& listener, Hub& hub);
boost::asio::awaitable<void> serve_control_api(boost::asio::ip::tcp::acceptor& listener, Hub& hub,
                                               boost::asio::any_io_executor pool, http::Limits limits = {});

}  // namespace keso
