// The current second as text, formatted at most once per second per thread
// and form: for fields and log lines written many times a second.
//
//   qvlog::SecondText(qvlog::TimeForm::Http)    -> "Mon, 21 Dec 2026 04:12:00 GMT"  (UTC)
//   qvlog::SecondText(qvlog::TimeForm::Access)  -> "2026/12/21 - 04:12:00"          (local time)
//
// Http is the date of an HTTP Date field (RFC 9110, 5.6.7); Access the time of
// an access-log line. The view points into the calling thread's own storage
// and stays valid until that thread asks for the same form in a later second.
//
// Errors: none.
#pragma once

#include <string_view>

namespace qvlog {

enum class TimeForm { Http, Access };

std::string_view SecondText(TimeForm form);

}  // namespace qvlog
