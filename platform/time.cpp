#include "platform/time.hpp"

#include <cstdio>

namespace platform {

namespace {

// `v` as `width` decimal digits, zeros first.
void put_digits(char* at, unsigned long long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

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
  const long long micros = rest.count();
  const int year = static_cast<int>(ymd.year());
  char buf[64];
  std::size_t n = 0;
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: lists of many rows spend their time here.
    put_digits(buf, static_cast<unsigned>(year), 4);
    buf[4] = '-';
    put_digits(buf + 5, static_cast<unsigned>(ymd.month()), 2);
    buf[7] = '-';
    put_digits(buf + 8, static_cast<unsigned>(ymd.day()), 2);
    buf[10] = 'T';
    put_digits(buf + 11, static_cast<unsigned long long>(h.count()), 2);
    buf[13] = ':';
    put_digits(buf + 14, static_cast<unsigned long long>(m.count()), 2);
    buf[16] = ':';
    put_digits(buf + 17, static_cast<unsigned long long>(s.count()), 2);
    n = 19;
  } else {
    n = static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                                               static_cast<unsigned>(ymd.month()),
                                               static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                                               static_cast<int>(m.count()), static_cast<int>(s.count())));
  }
  if (micros != 0) {
    buf[n++] = '.';
    if (micros % 1000 == 0) {
      put_digits(buf + n, static_cast<unsigned long long>(micros / 1000), 3);
      n += 3;
    } else {
      put_digits(buf + n, static_cast<unsigned long long>(micros), 6);
      n += 6;
    }
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

}  // namespace platform
