// The cron parser with the zone calculator. An expression that parses gets a next firing
// after a start instant in one of a few zones (each with its own daylight-saving rules), and
// an independent reading of the expression checks it: the firing is later than the start,
// its wall time in the zone matches the expression (or it is the first instant after a
// forward jump that skipped the matching wall time), and no instant between the start and
// the firing, within a window of two days, scanned minute by minute, matches at its first
// occurrence.

#include <date/tz.h>

#include <array>
#include <bitset>
#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cron.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace cron = platform::cron;
using namespace std::chrono;

constexpr std::array<const char*, 7> kZones = {
    "UTC",          "Europe/Berlin",    "America/New_York", "Australia/Lord_Howe",
    "Asia/Kolkata", "America/Santiago", "Pacific/Chatham"};

// The expression as sets of allowed values, read independently of the parser under test.
struct Fields {
  std::bitset<60> seconds, minutes;
  std::bitset<24> hours;
  std::bitset<32> days;
  std::bitset<13> months;
  std::bitset<8> weekdays;
  std::bitset<130> years;
  bool day_star = true, weekday_star = true;
};

std::optional<int> number_or_name(std::string text, int field) {
  static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  if (text.empty() || text.size() > 4) return std::nullopt;
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (field == 4)
    for (int i = 0; i < 12; ++i)
      if (text == months[i]) return i + 1;
  if (field == 5)
    for (int i = 0; i < 7; ++i)
      if (text == days[i]) return i;
  int value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Fills `set` (bit v for value v) from one field; false when the oracle cannot read it.
template <std::size_t N>
bool read_field(const std::string& text, int field, int low, int high, std::bitset<N>& set, int offset = 0) {
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    int step = 1;
    const auto slash = item.find('/');
    std::string range = item.substr(0, slash);
    if (slash != std::string::npos) {
      const auto s = number_or_name(item.substr(slash + 1), -1);
      if (!s || *s == 0) return false;
      step = *s;
    }
    int from = low, to = high;
    if (range == "*" || (range == "?" && (field == 3 || field == 5))) {
    } else {
      const auto dash = range.find('-');
      const auto a = number_or_name(range.substr(0, dash), field);
      if (!a) return false;
      from = *a;
      to = slash != std::string::npos && dash == std::string::npos ? high : *a;
      if (dash != std::string::npos) {
        const auto b = number_or_name(range.substr(dash + 1), field);
        if (!b) return false;
        to = *b;
      }
    }
    if (from < low || to > high || from > to) return false;
    for (int v = from; v <= to; v += step) set.set(static_cast<std::size_t>(v - offset));
  }
  return true;
}

std::optional<Fields> read_fields(std::string_view text) {
  std::stringstream words{std::string(text)};
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  if (parts.size() != 6 && parts.size() != 7) return std::nullopt;
  Fields f;
  if (!read_field(parts[0], 0, 0, 59, f.seconds) || !read_field(parts[1], 1, 0, 59, f.minutes) ||
      !read_field(parts[2], 2, 0, 23, f.hours) || !read_field(parts[3], 3, 1, 31, f.days) ||
      !read_field(parts[4], 4, 1, 12, f.months) || !read_field(parts[5], 5, 0, 7, f.weekdays))
    return std::nullopt;
  if (parts.size() == 7) {
    if (!read_field(parts[6], 6, 1970, 2099, f.years, 1970)) return std::nullopt;
  } else {
    f.years.set();
  }
  if (f.weekdays[7]) f.weekdays.set(0);
  f.day_star = parts[3][0] == '*' || parts[3] == "?";
  f.weekday_star = parts[5][0] == '*' || parts[5] == "?";
  return f;
}

// Whether the wall-clock minute matches (the seconds are checked by the caller).
bool minute_matches(const Fields& f, date::local_seconds wall) {
  const auto day = floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> time{wall - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1970 || year > 2099 || !f.years[static_cast<std::size_t>(year - 1970)]) return false;
  if (!f.months[static_cast<unsigned>(ymd.month())]) return false;
  if (!f.hours[static_cast<std::size_t>(time.hours().count())] ||
      !f.minutes[static_cast<std::size_t>(time.minutes().count())])
    return false;
  const bool by_day = f.days[static_cast<unsigned>(ymd.day())];
  const bool by_weekday = f.weekdays[date::weekday{day}.c_encoding()];
  if (!f.day_star && !f.weekday_star) return by_day || by_weekday;
  return by_day && by_weekday;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const char* zone_name = kZones[input.byte() % kZones.size()];
  // A start between 2020 and 2030 (whole microseconds, as stored).
  const auto start_seconds = 1577836800LL + static_cast<long long>(input.u32() % (10u * 366u * 86400u));
  const sys_seconds start{seconds(start_seconds)};
  const std::string_view text = input.rest();

  std::optional<cron::Expression> expression;
  try {
    expression = cron::Expression::parse(text);
  } catch (const cron::CronError&) {
    return 0;
  }
  const auto zone = cron::Zone::locate(zone_name);
  ZARVO_FUZZ_CHECK(zone.has_value(), "%s", zone_name);
  const auto next = expression->next_after(time_point_cast<microseconds>(start), *zone);

  const auto fields = read_fields(text);
  if (!fields) return 0;  // a form the oracle does not read
  const date::time_zone* tz = date::locate_zone(zone_name);

  std::optional<sys_seconds> fired;
  if (next) {
    ZARVO_FUZZ_CHECK(*next > time_point_cast<microseconds>(start));
    fired = floor<seconds>(*next);
    ZARVO_FUZZ_CHECK(time_point_cast<microseconds>(*fired) == *next, "a firing with a fraction of a second");
    const auto wall = tz->to_local(*fired);
    const auto second = static_cast<std::size_t>((wall - floor<minutes>(wall)).count());
    const bool matches = minute_matches(*fields, floor<minutes>(wall)) && fields->seconds[second];
    if (!matches) {
      // Only the first instant after a forward jump may fire at a wall time that does not match.
      const auto info = tz->get_info(*fired);
      const auto before = tz->get_info(*fired - seconds(1));
      ZARVO_FUZZ_CHECK(info.begin == *fired && before.offset < info.offset,
                       "'%.*s' in %s fired at %lld, whose wall time does not match",
                       static_cast<int>(text.size()), text.data(), zone_name,
                       static_cast<long long>(fired->time_since_epoch().count()));
    }
  }

  // No earlier instant within two days matches at its first occurrence.
  const auto window_end = start + date::days(2);
  const auto scan_end = fired && *fired < window_end ? *fired : window_end;
  for (auto minute = floor<minutes>(start); minute < scan_end; minute += minutes(1)) {
    const auto wall = tz->to_local(minute);
    if (!minute_matches(*fields, floor<minutes>(wall))) continue;
    for (std::size_t s = 0; s < 60; ++s) {
      if (!fields->seconds[s]) continue;
      const sys_seconds at = minute + seconds(s);
      if (at <= start || at >= scan_end) continue;
      const auto at_wall = tz->to_local(at);
      // A wall time that happens twice fires at its first instant only.
      if (tz->to_sys(at_wall, date::choose::earliest) != at) continue;
      ZARVO_FUZZ_CHECK(false, "'%.*s' in %s from %lld: %lld matches before the firing %lld",
                       static_cast<int>(text.size()), text.data(), zone_name,
                       static_cast<long long>(start_seconds),
                       static_cast<long long>(at.time_since_epoch().count()),
                       fired ? static_cast<long long>(fired->time_since_epoch().count()) : -1LL);
    }
  }
  return 0;
}
