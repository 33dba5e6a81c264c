/*
 * Turns a cron expression into one bitset per field and searches the calendar for the next
 * wall-clock second that matches them. Expression::parse splits the text, checks each field
 * against its FieldSpec and fills the bitsets, which the search methods only read. next_local does
 * the calendar search and knows nothing of time zones; next_after and next_instant_after convert
 * between real time and wall clock around it. next_after handles UTC directly, hands interval
 * expressions to next_instant_after, and settles skipped and repeated wall-clock times itself for
 * the rest. Faults in the text leave as CronError through fail.
 */
#include "platform/cron.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform::cron {

namespace {

// Expression::years_ holds one bit per year of this span, 2099 - 1970 + 1 = 130, so moving either
// bound means resizing that bitset too.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;

struct FieldSpec {
  const char* label;  // "the seconds field"
  int min;
  int max;
  // Entries must be three upper-case letters, because read_value looks up only three-character
  // words and upper-cases them first.
  const char* const* names;  // min..max in order, or null
  bool question_mark;
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// SUN fills both ends so the table covers 0-7, but the lookup stops at the first match and reads
// it as 0. FRI-SUN is therefore refused (5 is after 0), while 5-7 is accepted.
constexpr const char* kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};

constexpr FieldSpec kSeconds{"the seconds field", 0, 59, nullptr, false};
constexpr FieldSpec kMinutes{"the minutes field", 0, 59, nullptr, false};
constexpr FieldSpec kHours{"the hours field", 0, 23, nullptr, false};
constexpr FieldSpec kDays{"the day-of-month field", 1, 31, nullptr, true};
constexpr FieldSpec kMonths{"the month field", 1, 12, kMonthNames, false};
// parse_field recognises this field by the object's address, so pass kWeekdays itself and not a
// copy.
constexpr FieldSpec kWeekdays{"the day-of-week field", 0, 7, kWeekdayNames, true};
constexpr FieldSpec kYears{"the year field", kFirstYear, kLastYear, nullptr, false};

[[noreturn]] void fail(std::string message) {
  throw CronError(std::move(message));
}

std::string range_text(const FieldSpec& spec) {
  return "(" + std::to_string(spec.min) + "-" + std::to_string(spec.max) + ")";
}

int read_value(std::string_view text, const FieldSpec& spec) {
  // Needed before the digit test: all_of is true for empty text, and std::stoi would then throw
  // something other than CronError. Texts such as "-5" or "5-" end up here.
  if (text.empty()) fail("Missing value in " + std::string(spec.label));
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Bounding the length first keeps std::stoi from overflowing; it also refuses zero-padded
    // forms such as "00005".
    if (text.size() > 4)
      fail("Value " + std::string(text) + " out of range in " + spec.label + " " + range_text(spec));
    const int v = std::stoi(std::string(text));
    if (v < spec.min || v > spec.max)
      fail("Value " + std::string(text) + " out of range in " + spec.label + " " + range_text(spec));
    return v;
  }
  if (spec.names && text.size() == 3) {
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int v = spec.min; v <= spec.max; ++v)
      if (upper == spec.names[v - spec.min]) return v;
  }
  fail("Invalid value '" + std::string(text) + "' in " + spec.label);
}

// Sets the bits of one field (indexed by value - offset); true when the field is "*" or "?".
template <std::size_t N>
bool parse_field(std::string_view text, const FieldSpec& spec, std::bitset<N>& bits, int offset) {
  if (text == "?") {
    if (!spec.question_mark) fail("'?' is only allowed in the day-of-month and day-of-week fields");
    text = "*";
  }
  const bool star = text.front() == '*';
  std::size_t pos = 0;
  // The test is <= so that a trailing comma is caught: in "1," the second turn starts at pos 2,
  // equal to the size, and finds an empty element. Without the comma, pos ends one past the size
  // and the loop stops.
  while (pos <= text.size()) {
    const auto comma = std::min(text.find(',', pos), text.size());
    const auto item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) fail("Empty list element in " + std::string(spec.label));
    auto base = item;
    int step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const auto step_text = item.substr(slash + 1);
      const int span = spec.max - spec.min + 1;
      if (step_text.empty() || step_text.size() > 4 ||
          !std::all_of(step_text.begin(), step_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail("Invalid step '" + std::string(step_text) + "' in " + spec.label);
      step = std::stoi(std::string(step_text));
      if (step < 1 || step > span)
        fail("Step " + std::to_string(step) + " out of range in " + spec.label + " (1-" +
             std::to_string(span) + ")");
      stepped = true;
    }
    int low = 0;
    int high = 0;
    if (base == "*") {
      low = spec.min;
      high = spec.max;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      low = read_value(base.substr(0, dash), spec);
      high = read_value(base.substr(dash + 1), spec);
      if (low > high)
        fail("Invalid range " + std::string(base) + " in " + spec.label + ": the start is after the end");
    } else {
      low = read_value(base, spec);
      // A stepped single value runs on to the field's maximum: "5/10" in the minutes gives 5, 15,
      // 25, 35, 45 and 55.
      high = stepped ? spec.max : low;
    }
    // The step runs over the raw values, and 7 is folded to 0 only when its bit is set, so weekday
    // "5-7" sets bits 5, 6 and 0.
    for (int v = low; v <= high; v += step) {
      // Weekday 7 is Sunday again.
      const int value = (&spec == &kWeekdays && v == 7) ? 0 : v;
      bits.set(static_cast<std::size_t>(value - offset));
    }
  }
  return star;
}

// The fields are views into `text` and live no longer than it does. Blanks at either end or in a
// row add no fields.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const auto start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// A field that counts time off rather than naming it: "*" or any stepped item ("*/15", "5/10").
bool is_interval(std::string_view field) {
  // One stepped item makes the whole list an interval, as in "0,30/5".
  return field.front() == '*' || field.find('/') != std::string_view::npos;
}

}  // namespace

// date::locate_zone reports an unknown name by throwing, which becomes an empty result here. A
// zone found this way holds a non-null pointer, so is_utc() is false for it whatever its name.
std::optional<Zone> Zone::locate(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    return Zone(date::locate_zone(name));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string Zone::name() const {
  return zone_ ? std::string(zone_->name()) : std::string("UTC");
}

Expression Expression::parse(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() != 6 && fields.size() != 7)
    fail(
        "Expected 6 or 7 fields (seconds first, then minutes, hours, day of month, month, day of week and an "
        "optional year), found " +
        std::to_string(fields.size()));
  Expression e;
  parse_field(fields[0], kSeconds, e.seconds_, 0);
  parse_field(fields[1], kMinutes, e.minutes_, 0);
  parse_field(fields[2], kHours, e.hours_, 0);
  // The seconds field has no say: "* 30 2 * * *" still names a fixed time, while "0 0 * * * *" is
  // an interval.
  e.interval_ = is_interval(fields[1]) || is_interval(fields[2]);
  e.day_star_ = parse_field(fields[3], kDays, e.days_, 0);
  parse_field(fields[4], kMonths, e.months_, 0);
  e.weekday_star_ = parse_field(fields[5], kWeekdays, e.weekdays_, 0);
  if (fields.size() == 7)
    parse_field(fields[6], kYears, e.years_, kFirstYear);
  else
    e.years_.set();
  return e;
}

bool Expression::day_matches(int year, unsigned month, unsigned day) const {
  const bool by_day = days_.test(day);
  const auto weekday = date::weekday(date::sys_days(date::year(year) / date::month(month) / date::day(day)));
  const bool by_weekday = weekdays_.test(weekday.c_encoding());
  // "13" with "FRI" matches every 13th and every Friday. With "13" and "?", all weekday bits are
  // set, so requiring both leaves just the 13th.
  if (day_star_ || weekday_star_) return by_day && by_weekday;
  return by_day || by_weekday;
}

std::optional<std::int64_t> Expression::next_local(std::int64_t start) const {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day within 0 to 86399 seconds for times
  // before 1970 too.
  auto first_day = date::floor<date::days>(date::local_seconds(seconds(start)));
  auto time_of_day = seconds(start) - first_day.time_since_epoch();
  date::year_month_day ymd{date::sys_days(first_day.time_since_epoch())};
  // An earlier year would give a negative index into years_, so the search starts at midnight on
  // the first of January 1970.
  if (int(ymd.year()) < kFirstYear) {
    ymd = date::year(kFirstYear) / 1 / 1;
    time_of_day = seconds(0);
  }
  const auto tod = date::hh_mm_ss<seconds>(time_of_day);
  const int start_year = int(ymd.year());
  const unsigned start_month = unsigned(ymd.month());
  const unsigned start_day = unsigned(ymd.day());
  const int start_hour = int(tod.hours().count());
  const int start_minute = int(tod.minutes().count());
  const int start_second = int(tod.seconds().count());

  // While `at_start` holds, every outer field still equals the start's, so the inner loop
  // begins at the start's value; once any field moves on, the inner fields begin at their least.
  bool at_start = true;
  // A `continue` also runs the loop's increment and so clears at_start. From 10:15:30 with "0 0 12
  // * * *", hour 10 fails, the flag drops, and hour 12 is searched from minute 0 and second 0,
  // giving 12:00:00.
  for (int y = start_year; y <= kLastYear; ++y, at_start = false) {
    if (!years_.test(static_cast<std::size_t>(y - kFirstYear))) continue;
    for (unsigned mo = at_start ? start_month : 1; mo <= 12; ++mo, at_start = false) {
      if (!months_.test(mo)) continue;
      // Days the month lacks are never tried, so day 30 of month 2 runs through to the last year
      // and yields none.
      const unsigned last = unsigned((date::year(y) / date::month(mo) / date::last).day());
      for (unsigned d = at_start ? start_day : 1; d <= last; ++d, at_start = false) {
        if (!day_matches(y, mo, d)) continue;
        for (int h = at_start ? start_hour : 0; h < 24; ++h, at_start = false) {
          if (!hours_.test(static_cast<std::size_t>(h))) continue;
          for (int mi = at_start ? start_minute : 0; mi < 60; ++mi, at_start = false) {
            if (!minutes_.test(static_cast<std::size_t>(mi))) continue;
            for (int s = at_start ? start_second : 0; s < 60; ++s) {
              if (!seconds_.test(static_cast<std::size_t>(s))) continue;
              const auto day = date::sys_days(date::year(y) / date::month(mo) / date::day(d));
              return day.time_since_epoch() / seconds(1) + h * 3600 + mi * 60 + s;
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<Timestamp> Expression::next_after(Timestamp after, const Zone& zone) const {
  using namespace std::chrono;
  // Firings fall on whole seconds, so the floor plus one is the first candidate strictly after
  // `after`: both 10:00:00 and 10:00:00.5 lead to 10:00:01.
  const auto after_s = floor<seconds>(after);
  const auto as_timestamp = [](sys_seconds t) { return time_point_cast<microseconds>(t); };
  if (!zone.zone_) {
    auto t = next_local(after_s.time_since_epoch().count() + 1);
    if (!t) return std::nullopt;
    return as_timestamp(sys_seconds(seconds(*t)));
  }
  const auto& tz = *zone.zone_;
  if (interval_) return next_instant_after(after, tz);
  const auto here = tz.to_local(after_s);
  std::int64_t start = here.time_since_epoch().count() + 1;
  // Each turn moves `start` forward, so the loop ends within the calendar's range.
  while (true) {
    const auto local = next_local(start);
    if (!local) return std::nullopt;
    const date::local_seconds wall{seconds(*local)};
    const auto info = tz.get_info(wall);
    switch (info.result) {
      case date::local_info::unique: {
        const auto at = sys_seconds(wall.time_since_epoch() - info.first.offset);
        if (at > after) return as_timestamp(at);
        start = *local + 1;
        break;
      }
      case date::local_info::nonexistent: {
        // Skipped by a forward jump: the first instant after the jump.
        const auto at = info.second.begin;
        // In Europe/Berlin, 02:30 on the spring change day does not exist; it fires at 01:00 UTC,
        // when the clock shows 03:00.
        if (at > after) return as_timestamp(at);
        start = *local + 1;
        break;
      }
      case date::local_info::ambiguous: {
        // Happens twice: only the first time fires.
        const auto at = sys_seconds(wall.time_since_epoch() - info.first.offset);
        if (at > after) return as_timestamp(at);
        // Past the first pass: nothing more fires until the repeated wall-clock span ends.
        const auto repeat_end = (info.first.end + info.first.offset).time_since_epoch().count();
        // The end of the first pass read with its own offset is where the repeated span ends. In
        // Berlin's autumn change that is 01:00 UTC plus two hours, 03:00, so a search begun in the
        // second pass skips the rest of that hour.
        start = std::max<std::int64_t>(*local + 1, repeat_end);
        break;
      }
    }
  }
}

std::optional<Timestamp> Expression::next_instant_after(Timestamp after, const date::time_zone& tz) const {
  using namespace std::chrono;
  const auto after_s = floor<seconds>(after);
  // Within one period of a fixed offset the wall clock runs with real time, so the first
  // matching wall-clock second of the period past `after` is the answer, when the period has one.
  // A wall-clock time a forward jump skips belongs to no period: it falls to the jump's instant,
  // the first reading of the next period. A repeated hour is read once in each of its periods.
  auto from = after_s + seconds(1);
  while (true) {
    const auto period = tz.get_info(from);
    const auto local = next_local((from + period.offset).time_since_epoch().count());
    if (!local) return std::nullopt;
    const auto at = sys_seconds(seconds(*local)) - period.offset;
    if (at < period.end) return time_point_cast<microseconds>(at);
    // Stops when the period does not advance or already reaches past the last year; otherwise the
    // loop could go on without a result.
    if (period.end <= from || period.end >= date::sys_days(date::year(kLastYear + 1) / 1 / 1))
      return std::nullopt;
    from = period.end;
  }
}

}  // namespace platform::cron
