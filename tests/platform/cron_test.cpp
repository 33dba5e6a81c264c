// Cron expressions on the wall clock of IANA zones: the field syntax and its faults, the day
// rule, and the firings around the two daylight-saving changes of a year.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/cron.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"

namespace {

namespace cron = platform::cron;
using platform::Timestamp;

Timestamp at(const std::string& text) {
  return *platform::pg::parse_timestamp(text);
}

std::string text_of(const std::optional<Timestamp>& t) {
  return t ? platform::format_rfc3339(*t) : "none";
}

cron::Zone zone(const std::string& name) {
  auto found = cron::Zone::locate(name);
  EXPECT_TRUE(found.has_value()) << name;
  return found.value_or(cron::Zone::utc());
}

// The next `n` firings after `from`, each counted from the one before.
std::vector<std::string> firings(const std::string& expression, const cron::Zone& z, const std::string& from,
                                 int n) {
  const auto e = cron::Expression::parse(expression);
  std::vector<std::string> out;
  std::optional<Timestamp> t = at(from);
  for (int i = 0; i < n; ++i) {
    t = e.next_after(*t, z);
    out.push_back(text_of(t));
    if (!t) break;
  }
  return out;
}

TEST(CronZone, LocatesExactIanaNamesOnly) {
  EXPECT_EQ(zone("Asia/Tokyo").name(), "Asia/Tokyo");
  EXPECT_FALSE(zone("Asia/Tokyo").is_utc());
  for (const char* name : {"Nowhere/Zone", "asia/tokyo", " Asia/Tokyo", "../../etc/passwd", ""})
    EXPECT_FALSE(cron::Zone::locate(name).has_value()) << name;
  EXPECT_EQ(cron::Zone::utc().name(), "UTC");
}

TEST(CronExpression, RefusesFaultsWithADescription) {
  struct Case {
    const char* text;
    const char* fault;
  };
  for (const auto& c : std::vector<Case>{
           {"", "found 0"},
           {"* * * * *", "found 5"},
           {"* * * * * * * *", "found 8"},
           {"61 * * * * *", "Value 61 out of range in the seconds field (0-59)"},
           {"0 60 * * * *", "Value 60 out of range in the minutes field (0-59)"},
           {"0 0 24 * * *", "Value 24 out of range in the hours field (0-23)"},
           {"0 0 0 0 * *", "Value 0 out of range in the day-of-month field (1-31)"},
           {"0 0 0 * 13 *", "Value 13 out of range in the month field (1-12)"},
           {"0 0 0 * * 8", "Value 8 out of range in the day-of-week field (0-7)"},
           {"0 0 0 * FOO *", "Invalid value 'FOO' in the month field"},
           {"0 0 0 * * MONDAY", "Invalid value 'MONDAY' in the day-of-week field"},
           {"*/0 * * * * *", "Step 0 out of range in the seconds field (1-60)"},
           {"*/x * * * * *", "Invalid step 'x' in the seconds field"},
           {"0 0 5-3 * * *", "Invalid range 5-3 in the hours field: the start is after the end"},
           {"? * * * * *", "'?' is only allowed in the day-of-month and day-of-week fields"},
           {"1,,2 * * * * *", "Empty list element in the seconds field"},
           {"0 0 0 1 1 * 2100", "Value 2100 out of range in the year field (1970-2099)"},
           {"-1 * * * * *", "Missing value in the seconds field"},
       }) {
    try {
      cron::Expression::parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const cron::CronError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

TEST(CronExpression, FiresOnTheMatchingTimesInUtc) {
  struct Case {
    const char* expression;
    const char* from;
    std::vector<std::string> expected;
  };
  const auto utc = cron::Zone::utc();
  for (const auto& c : std::vector<Case>{
           {"0 30 14 * * *", "2026-01-01 00:00:00+00", {"2026-01-01T14:30:00Z", "2026-01-02T14:30:00Z"}},
           // Strictly after: a firing at the instant itself is not the next one.
           {"0 0 0 * * *", "2026-01-01 00:00:00+00", {"2026-01-02T00:00:00Z"}},
           {"0 0 0 * * *", "2026-01-01 23:59:59.5+00", {"2026-01-02T00:00:00Z"}},
           {"*/20 * * * * *", "2026-01-01 00:00:05+00", {"2026-01-01T00:00:20Z", "2026-01-01T00:00:40Z"}},
           {"0 10-20/5 * * * *",
            "2026-01-01 00:11:00+00",
            {"2026-01-01T00:15:00Z", "2026-01-01T00:20:00Z", "2026-01-01T01:10:00Z"}},
           {"0 5/25 * * * *",
            "2026-01-01 00:00:00+00",
            {"2026-01-01T00:05:00Z", "2026-01-01T00:30:00Z", "2026-01-01T00:55:00Z", "2026-01-01T01:05:00Z"}},
           {"0 0 0 1 feb,Dec *", "2026-01-01 00:00:00+00", {"2026-02-01T00:00:00Z", "2026-12-01T00:00:00Z"}},
           // 2026-01-01 is a Thursday. Both day fields restricted: either matches.
           {"0 0 0 13 * FRI",
            "2026-01-01 00:00:00+00",
            {"2026-01-02T00:00:00Z", "2026-01-09T00:00:00Z", "2026-01-13T00:00:00Z", "2026-01-16T00:00:00Z"}},
           {"0 0 0 ? * 5", "2026-01-01 00:00:00+00", {"2026-01-02T00:00:00Z", "2026-01-09T00:00:00Z"}},
           {"0 0 0 13 * ?", "2026-01-01 00:00:00+00", {"2026-01-13T00:00:00Z", "2026-02-13T00:00:00Z"}},
           // A starred day field makes both hold: odd days that are Mondays.
           {"0 0 0 */2 * MON", "2026-01-01 00:00:00+00", {"2026-01-05T00:00:00Z", "2026-01-19T00:00:00Z"}},
           // 0 and 7 are both Sunday; ranges over 7 too.
           {"0 0 0 * * 7", "2026-01-01 00:00:00+00", {"2026-01-04T00:00:00Z", "2026-01-11T00:00:00Z"}},
           {"0 0 0 * * 0", "2026-01-01 00:00:00+00", {"2026-01-04T00:00:00Z"}},
           {"0 0 0 * * 6-7",
            "2026-01-01 00:00:00+00",
            {"2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", "2026-01-10T00:00:00Z"}},
           {"0 0 0 29 2 *", "2026-01-01 00:00:00+00", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
           {"0 0 0 1 1 * 2027,2029",
            "2026-06-01 00:00:00+00",
            {"2027-01-01T00:00:00Z", "2029-01-01T00:00:00Z", "none"}},
           // Parsed but never firing.
           {"0 0 0 30 2 *", "2026-01-01 00:00:00+00", {"none"}},
           {"0 0 0 1 1 * 2020", "2026-01-01 00:00:00+00", {"none"}},
       }) {
    EXPECT_EQ(firings(c.expression, utc, c.from, static_cast<int>(c.expected.size())), c.expected)
        << c.expression;
  }
}

TEST(CronExpression, ReadsTheWallClockOfTheZone) {
  EXPECT_EQ(firings("0 0 9 * * *", zone("Asia/Tokyo"), "2026-06-01 00:30:00+00", 2),
            (std::vector<std::string>{"2026-06-02T00:00:00Z", "2026-06-03T00:00:00Z"}));
  EXPECT_EQ(firings("0 0 9 * * *", zone("Asia/Tokyo"), "2026-06-01 23:59:59+00", 1),
            (std::vector<std::string>{"2026-06-02T00:00:00Z"}));
  // New York in winter (UTC-5) and summer (UTC-4).
  EXPECT_EQ(
      firings("0 0 12 1 * *", zone("America/New_York"), "2026-01-15 00:00:00+00", 6),
      (std::vector<std::string>{"2026-02-01T17:00:00Z", "2026-03-01T17:00:00Z", "2026-04-01T16:00:00Z",
                                "2026-05-01T16:00:00Z", "2026-06-01T16:00:00Z", "2026-07-01T16:00:00Z"}));
}

TEST(CronExpression, AWallClockTimeSkippedByTheSpringJumpFiresOnceAfterIt) {
  const auto berlin = zone("Europe/Berlin");
  // 2026-03-29: 02:00 CET becomes 03:00 CEST at 01:00 UTC; 02:30 does not exist that night.
  EXPECT_EQ(
      firings("0 30 2 * * *", berlin, "2026-03-28 12:00:00+00", 3),
      (std::vector<std::string>{"2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z", "2026-03-31T00:30:00Z"}));
  // Every quarter hour: the four slots of the missing hour become one firing at the jump.
  EXPECT_EQ(firings("0 */15 * * * *", berlin, "2026-03-29 00:40:00+00", 4),
            (std::vector<std::string>{"2026-03-29T00:45:00Z", "2026-03-29T01:00:00Z", "2026-03-29T01:15:00Z",
                                      "2026-03-29T01:30:00Z"}));
}

TEST(CronExpression, AFixedTimeRepeatedByTheAutumnChangeFiresOnceAtItsFirstInstant) {
  const auto berlin = zone("Europe/Berlin");
  // 2026-10-25: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 02:30 happens twice.
  EXPECT_EQ(
      firings("0 30 2 * * *", berlin, "2026-10-24 12:00:00+00", 3),
      (std::vector<std::string>{"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z", "2026-10-27T01:30:00Z"}));
  // Asked from inside the second pass, the fixed time is tomorrow's.
  EXPECT_EQ(firings("0 30 2 * * *", berlin, "2026-10-25 01:10:00+00", 1),
            (std::vector<std::string>{"2026-10-26T01:30:00Z"}));
  // 2026-11-01 in New York: 02:00 EDT becomes 01:00 EST at 06:00 UTC; 01:30 happens twice.
  EXPECT_EQ(firings("0 30 1 * * *", zone("America/New_York"), "2026-10-31 12:00:00+00", 2),
            (std::vector<std::string>{"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}));
}

// A step in the minutes or hours field (or "*" there) counts real time: the repeated hour fires in
// both of its passes, so the schedule never goes quiet for longer than its interval.
TEST(CronExpression, AnIntervalFiresAtEveryRealInstantOfTheRepeatedHour) {
  struct Case {
    std::string expression;
    std::string zone;
    std::string from;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"0 */15 * * * *",
            "Europe/Berlin",
            "2026-10-25 00:40:00+00",
            {"2026-10-25T00:45:00Z", "2026-10-25T01:00:00Z", "2026-10-25T01:15:00Z", "2026-10-25T01:30:00Z",
             "2026-10-25T01:45:00Z", "2026-10-25T02:00:00Z"}},
           {"0 0/30 * * * *",
            "Europe/Berlin",
            "2026-10-24 23:40:00+00",
            {"2026-10-25T00:00:00Z", "2026-10-25T00:30:00Z", "2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z",
             "2026-10-25T02:00:00Z"}},
           // Asked from inside the second pass: the next quarter of that pass.
           {"0 */15 * * * *", "Europe/Berlin", "2026-10-25 01:10:00+00", {"2026-10-25T01:15:00Z"}},
           // Hourly at :00 fires at 02:00 CEST, 02:00 CET and 03:00 CET.
           {"0 0 * * * *",
            "Europe/Berlin",
            "2026-10-24 23:30:00+00",
            {"2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", "2026-10-25T02:00:00Z"}},
           // Every two hours keeps real two-hour steps only on the wall clock: 00, 02 (twice), 04.
           {"0 0 */2 * * *",
            "Europe/Berlin",
            "2026-10-24 21:30:00+00",
            {"2026-10-24T22:00:00Z", "2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z", "2026-10-25T03:00:00Z"}},
           {"0 */20 * * * *",
            "America/New_York",
            "2026-11-01 05:30:00+00",
            {"2026-11-01T05:40:00Z", "2026-11-01T06:00:00Z", "2026-11-01T06:20:00Z", "2026-11-01T06:40:00Z",
             "2026-11-01T07:00:00Z"}},
           // The spring jump: the missing slots still become one firing at the jump.
           {"0 */15 * * * *",
            "America/New_York",
            "2026-03-08 06:40:00+00",
            {"2026-03-08T06:45:00Z", "2026-03-08T07:00:00Z", "2026-03-08T07:15:00Z"}},
           // Far from any change, an interval reads the wall clock as before.
           {"0 15 */6 * * *",
            "America/New_York",
            "2026-06-01 00:00:00+00",
            {"2026-06-01T04:15:00Z", "2026-06-01T10:15:00Z"}},
       }) {
    EXPECT_EQ(firings(c.expression, zone(c.zone), c.from, static_cast<int>(c.expected.size())), c.expected)
        << c.expression << " in " << c.zone << " from " << c.from;
  }
}

}  // namespace
