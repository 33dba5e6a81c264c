#pragma once
// Points in time as the system stores and writes them: microseconds in UTC.

#include <chrono>
#include <string>

namespace platform {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 in UTC with 0, 3 or 6 fraction digits, as few as show the value exactly
// ("2026-03-01T08:15:30Z", "2026-03-01T08:15:30.500Z", "2026-03-01T08:15:30.123456Z").
std::string format_rfc3339(Timestamp t);

}  // namespace platform
