#include "service/windows/event_log.hpp"

#include <windows.h>

#include <string>

#include "messages.h"
#include "text/utf.hpp"

namespace keso::event_log {

bool report_error(std::string_view source, std::string_view text) {
  const std::u16string wide_source = utf8_to_utf16(source);
  const std::u16string wide_text = utf8_to_utf16(text);
  // Registered and released each time: the service reports at most one event in its life.
  const HANDLE log = RegisterEventSourceW(nullptr, reinterpret_cast<LPCWSTR>(wide_source.c_str()));
  if (!log) return false;
  LPCWSTR strings[] = {reinterpret_cast<LPCWSTR>(wide_text.c_str())};
  const bool reported = ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, MSG_SERVICE_FAILURE, nullptr, 1, 0, strings, nullptr);
  const DWORD error = GetLastError();
  DeregisterEventSource(log);
  SetLastError(error);
  return reported;
}

}  // namespace keso::event_log
