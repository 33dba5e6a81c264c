#pragma once
// Cron expressions read on the wall clock of an IANA time zone.
//
//   auto zone = platform::cron::Zone::locate("Europe/Berlin");       // none for an unknown name
//   auto expr = platform::cron::Expression::parse("0 30 2 * * *");  // throws CronError
//   expr.next_after(now, *zone);                                     // the next firing, in UTC
//
// An expression has 6 or 7 fields separated by blanks: seconds (0-59), minutes (0-59), hours
// (0-23), day of month (1-31), month (1-12 or JAN-DEC), day of week (0-7 or SUN-SAT, 0 and 7 both
// Sunday) and an optional year (1970-2099). A field is "*", a value, a range "a-b", a step "*/n",
// "a/n" or "a-b/n", or a comma list of those; "?" stands for "*" in the two day fields. Names are
// read in any letter case. When both day fields are restricted (neither starts with "*" nor is
// "?") a day matches either of them, otherwise both.
//
// Firings are the matching times of the zone's wall clock. A wall-clock time inside a forward
// jump (it never happens) fires once at the first instant after the jump. A time that happens
// twice (the hour the clock goes back) fires once, at its first instant, when the expression names
// fixed times; an interval expression (its minutes or hours field is "*" or has a step, as in
// "0 */15 * * * *") fires at every real instant that matches, so both passes of the repeated hour
// fire and the schedule keeps its pace.

#include <bitset>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/time.hpp"

namespace date {
class time_zone;
}

namespace platform::cron {

// An expression that does not parse; what() describes the fault ("Invalid value 61 in the
// seconds field (0-59)").
class CronError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One zone of the system's time-zone database, or UTC.
class Zone {
 public:
  static Zone utc() { return Zone(nullptr); }
  // The zone of exactly this IANA name ("Asia/Tokyo"); none when the database has no such name.
  static std::optional<Zone> locate(std::string_view name);
  // "UTC" or the zone's IANA name.
  std::string name() const;
  bool is_utc() const { return zone_ == nullptr; }

 private:
  friend class Expression;
  explicit Zone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_;  // null: UTC; zones live as long as the process
};

class Expression {
 public:
  // Throws CronError.
  static Expression parse(std::string_view text);

  // The first firing strictly after `after`, read on the wall clock of `zone`; none when the
  // expression has no later firing (before the end of 2099).
  std::optional<Timestamp> next_after(Timestamp after, const Zone& zone) const;

 private:
  Expression() = default;
  // The first matching wall-clock second at or after `start` (seconds since the epoch of the
  // local calendar); none past 2099.
  std::optional<std::int64_t> next_local(std::int64_t start) const;
  bool day_matches(int year, unsigned month, unsigned day) const;
  // next_after for an interval expression in a zone: every instant whose wall-clock reading
  // matches, period by period of the zone's offsets.
  std::optional<Timestamp> next_instant_after(Timestamp after, const date::time_zone& tz) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
  std::bitset<130> years_;   // 1970-2099
  bool day_star_ = true;
  bool weekday_star_ = true;
  bool interval_ = false;  // the minutes or hours field is "*" or stepped
};

}  // namespace platform::cron
