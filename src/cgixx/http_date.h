#ifndef VELK_CGIXX_HTTP_DATE_H
#define VELK_CGIXX_HTTP_DATE_H

// Dates of response headers and cookies.

#include <ctime>
#include <string>

namespace cgixx {

// "Sun, 06-Nov-1994 08:49:37 GMT" for the given time in UTC; "" when the time
// cannot be broken down.
std::string http_date(std::time_t when);

// Sets `expires` from a relative period: an optional "-", digits and one unit
// letter (S/s seconds, M minutes, H hours, D/d, W/w, m, Y/y days of 84600
// seconds, 7, 30 and 365 of them), counted from `now` (the caller's clock:
// nothing here reads the time). Returns 0 when computed; otherwise stores the
// period unchanged and returns 1.
int relative_expiry(const std::string& period, std::string& expires, std::time_t now);

}  // namespace cgixx

#endif
