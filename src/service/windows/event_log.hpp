#pragma once
// The one record of a failure that an administrator finds without a console: an error event in
// the Application log, under the event source that the installer registers with the service's
// executable as its message file.
#include <string_view>

namespace keso::event_log {

// Reports one error event whose text is `text` (message MSG_SERVICE_FAILURE: the one insertion
// string and no line end of its own). False when it could not be reported; GetLastError() then
// says why.
bool report_error(std::string_view source, std::string_view text);

}  // namespace keso::event_log
