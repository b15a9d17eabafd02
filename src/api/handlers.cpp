#include "api/handlers.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "api/rejection.hpp"
#include "api/request/conditions.hpp"
#include "text/text.hpp"

namespace keso {
namespace {

http::Response plain_text(http::Body body) { return {200, PLAIN_TEXT_UTF8, std::move(body)}; }

http::Response command_answer(CommandOutcome outcome) {
  http::Response response = plain_text(std::move(outcome.text));
  response.fields.push_back({"keso-child", child_field_value(outcome.child)});
  response.fields.push_back({"keso-log", "next=" + std::to_string(outcome.next_entry)});
  return response;
}

// Tells this run's etags from those of runs before it, which counted from 0 too.
const std::string& run_mark() {
  static const std::string mark = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  }();
  return mark;
}

// The etag of a logs answer: it changes whenever the answer's body or its keso-child field would,
// and differs from every etag of an earlier run of the service.
std::string logs_etag(const HubView& view) {
  return '"' + run_mark() + '-' + std::to_string(view.logs.next) + '-' + std::to_string(view.child_version) + '"';
}

// 200 with the logs, or 304 with the same fields and no body.
http::Response logs_answer(const HubView& view, unsigned status, std::optional<std::chrono::seconds> applied_wait) {
  http::Response response;
  response.status = status;
  if (status == 200) {
    response.content_type = "text/plain";
    response.body = view.logs.text;
  }
  response.fields.push_back({"keso-child", child_field_value(view.child)});
  response.fields.push_back(
      {"keso-log", "first=" + std::to_string(view.logs.first) + ", next=" + std::to_string(view.logs.next)});
  response.fields.push_back({"etag", logs_etag(view)});
  if (applied_wait) response.fields.push_back({"preference-applied", "wait=" + std::to_string(applied_wait->count())});
  return response;
}

// Waits until the logs or the child's state no longer match the etags the client holds, or until
// `wait` has passed. No thread waits: the hub's change signal wakes this task on its own
// executor. The request lives until the answer is complete. A 304 is built from a view taken
// after the wait, whose etag is then still the client's; a cancelled wait answers at once.
boost::asio::awaitable<http::Response> wait_for_change(Hub& hub, const http::Request& request, std::uint64_t seen,
                                                       std::chrono::seconds wait, std::chrono::milliseconds longest) {
  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(wait, longest);
  for (;;) {
    const bool changed = co_await hub.changes().wait(seen, deadline);
    const HubView view = hub.view();
    seen = view.change;
    if (!none_match_names(request.fields, logs_etag(view))) co_return logs_answer(view, 200, wait);
    const bool cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
    if (!changed || cancelled) co_return logs_answer(view, 304, wait);
  }
}

}  // namespace

http::Response handle_ping() { return plain_text(http::Body::constant(PING_REPLY)); }

boost::asio::awaitable<http::Response> handle_start(Hub& hub, StartParams params) {
  co_return command_answer(co_await hub.async_start_child(std::move(params), boost::asio::use_awaitable));
}

boost::asio::awaitable<http::Response> handle_stop(Hub& hub) {
  co_return command_answer(co_await hub.async_stop_child(boost::asio::use_awaitable));
}

http::Answer handle_logs(Hub& hub, const http::Request& request, std::chrono::milliseconds longest_wait) {
  const HubView view = hub.view();
  if (!has_none_match(request.fields)) return logs_answer(view, 200, std::nullopt);
  std::optional<std::chrono::seconds> wait = preferred_wait(request.fields);
  if (wait) wait = std::min(*wait, LONGEST_LOGS_WAIT);
  if (!none_match_names(request.fields, logs_etag(view))) return logs_answer(view, 200, wait);
  if (!wait || wait->count() == 0) return logs_answer(view, 304, wait);
  // Beyond the server's bound on waiting answers the preference is not applied (RFC 7240 allows
  // it): the 304 comes at once, without Preference-Applied.
  return http::WaitingAnswer{logs_answer(view, 304, std::nullopt), wait_for_change(hub, request, view.change, *wait, longest_wait)};
}

}  // namespace keso
