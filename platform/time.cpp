#include "platform/time.hpp"

#include <cstdio>

namespace platform {

std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  auto day_start = floor<days>(t);
  year_month_day ymd{day_start};
  auto rest = t - day_start;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  long long micros = rest.count();
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (micros != 0) {
    if (micros % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", micros / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%06lld", micros);
    }
    out += buf;
  }
  out += 'Z';
  return out;
}

}  // namespace platform
