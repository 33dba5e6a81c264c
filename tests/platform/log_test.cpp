/*
 * Exercises the logger from its pure text functions up to a running instance with a queue and a
 * writer thread. The formatter, escaper and filter are called directly with fixed input and
 * compared with exact results. The installed-logger tests point a configuration at a temporary
 * folder, emit lines and release the guard before they judge the written text, since release is
 * what flushes the queue. A replaceable clock decides which dated file a line goes to, so midnight
 * can be crossed without waiting. The installed logger and the observers are shared by the whole
 * process, so a test that installs or registers something has to undo it before it ends.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace plog = platform::log;
using namespace std::chrono;
using namespace std::string_literals;

// sys_days counts from the epoch in UTC, so the result does not depend on the time zone of the
// machine. The offset is in microseconds so that tests can pass parts finer than the printed
// milliseconds.
system_clock::time_point at(year_month_day date, microseconds since_midnight) {
  return sys_days{date} + since_midnight;
}

// The formatting tests and the fixture's clock share this date, which is why the file names below
// contain 2026-03-01.
constexpr auto kMarch1 = 2026y / March / 1;

// --- component tags ---------------------------------------------------------------

struct TagCase {
  std::string target;
  std::string_view tag;
};

// "frontend" matches only as the whole target or when followed by "::", so "frontends" and
// "frontend:ui" fall to the other tag. The backend tag goes by plain prefix instead, so
// "zarvo_backendx" still gets it. Matching is case-sensitive.
TEST(LogComponentTag, ChosenFromTheTarget) {
  const TagCase cases[] = {
      {"frontend", "[frontend]"},
      {"frontend::ui", "[frontend]"},
      {"frontends", "[other   ]"},
      {"frontend:ui", "[other   ]"},
      {"Frontend", "[other   ]"},
      {"zarvo_backend::routes::agent", "[backend ]"},
      {"zarvo_backend", "[backend ]"},
      {"zarvo_backendx", "[backend ]"},
      {"zarvo_desktop", "[desktop ]"},
      {"zarvo_desktop::home", "[desktop ]"},
      {"zarvo_llm_core::provider", "[other   ]"},
      {"zarvo", "[other   ]"},
      {"log", "[other   ]"},
      {"", "[other   ]"},
      {"ZARVO_BACKEND", "[other   ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plog::component_tag(c.target), c.tag) << "target " << c.target;
    // Eight padded characters plus two brackets make 10. A tag of another width would shift the
    // columns after it.
    EXPECT_EQ(plog::component_tag(c.target).size(), 10u);
  }
}

// --- line format ------------------------------------------------------------------

TEST(LogFormatLine, FrontendWarning) {
  const plog::Field fields[] = {plog::str("source", "editor")};
  // The two spaces before WARN are the separator plus the padding of a four-letter level to five.
  // A str field prints its value in quotes, and the line carries its own newline.
  EXPECT_EQ(plog::format_line(at(kMarch1, 8h + 15min + 30s + 7ms), plog::Level::Warn, "frontend",
                              "Save failed", fields, false),
            "2026-03-01T08:15:30.007Z [frontend]  WARN frontend: Save failed source=\"editor\"\n");
}

// A display field prints its value without quotes, unlike a str field, so the path appears as it
// is.
TEST(LogFormatLine, DisplayFieldIsBare) {
  const plog::Field fields[] = {plog::display("log_dir", "/home/a/Library/Logs/Qelmar")};
  EXPECT_EQ(plog::format_line(at(kMarch1, 8h), plog::Level::Info, "zarvo_desktop", "tracing initialized",
                              fields, false),
            "2026-03-01T08:00:00.000Z [desktop ]  INFO zarvo_desktop: tracing initialized "
            "log_dir=/home/a/Library/Logs/Qelmar\n");
}

TEST(LogFormatLine, MillisecondsAreCutNotRounded) {
  struct Case {
    system_clock::time_point time;
    std::string prefix;
  };
  const Case cases[] = {
      {at(kMarch1, 8h + 15min + 30s + 7900us), "2026-03-01T08:15:30.007Z "},
      {at(kMarch1, 23h + 59min + 59s + 999999us), "2026-03-01T23:59:59.999Z "},
      {at(2026y / December / 31, 0us), "2026-12-31T00:00:00.000Z "},
      {at(2024y / February / 29, 12h + 1us), "2024-02-29T12:00:00.000Z "},
  };
  for (const auto& c : cases) {
    const std::string line = plog::format_line(c.time, plog::Level::Info, "x", "m", {}, false);
    // Only the timestamp and the space after it are compared; the rest of the line is covered by
    // the other tests.
    EXPECT_EQ(line.substr(0, c.prefix.size()), c.prefix);
  }
}

TEST(LogFormatLine, LevelsAreRightAlignedInFive) {
  const std::pair<plog::Level, std::string> cases[] = {
      {plog::Level::Trace, "TRACE"}, {plog::Level::Debug, "DEBUG"}, {plog::Level::Info, " INFO"},
      {plog::Level::Warn, " WARN"},  {plog::Level::Error, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(plog::format_line(at(kMarch1, 0us), level, "zarvo_backend::x", "hi", {}, false),
              "2026-03-01T00:00:00.000Z [backend ] " + text + " zarvo_backend::x: hi\n");
  }
}

// The "r#" of a raw identifier is dropped from the field name, while fields named "log.target" and
// "log.line" vanish along with their separating space. Of four fields, only type and count remain.
TEST(LogFormatLine, RawPrefixIsStrippedAndBookkeepingFieldsAreSkipped) {
  const plog::Field fields[] = {plog::str("r#type", "a"), plog::str("log.target", "b"),
                                plog::display("log.line", "3"), plog::display("count", "2")};
  EXPECT_EQ(plog::format_line(at(kMarch1, 0us), plog::Level::Info, "log", "m", fields, false),
            "2026-03-01T00:00:00.000Z [other   ]  INFO log: m type=\"a\" count=2\n");
}

// The escape sequences switch italics on and off around the name (3, 23) and dimming on and off
// around the equals sign (2, 22). Level, target, message and values stay unstyled even when
// styling is on.
TEST(LogFormatLine, StylingMarksFieldNamesAndEqualsOnly) {
  const plog::Field fields[] = {plog::str("source", "editor"), plog::display("n", "1")};
  const std::string styled =
      plog::format_line(at(kMarch1, 0us), plog::Level::Warn, "frontend", "Save failed", fields, true);
  EXPECT_EQ(styled,
            "2026-03-01T00:00:00.000Z [frontend]  WARN frontend: Save failed "
            "\x1b[3msource\x1b[23m\x1b[2m=\x1b[22m\"editor\" \x1b[3mn\x1b[23m\x1b[2m=\x1b[22m1\n");
  const std::string plain =
      plog::format_line(at(kMarch1, 0us), plog::Level::Warn, "frontend", "Save failed", fields, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(LogFormatLine, NoInputCanStartAnotherLine) {
  // Holds a newline, a carriage return and an escape sequence around text that looks like a
  // genuine log line. It is used below as target, message, quoted value, bare value and field
  // name, so each of these paths has to escape it.
  const std::string forged = "ok\n2026-03-01T00:00:00.000Z [backend ] ERROR zarvo_backend: forged\r\x1b[2K";
  const plog::Field fields[] = {plog::str("q", forged), plog::display("d", forged),
                                plog::display(forged, "v")};
  for (bool styled : {false, true}) {
    const std::string line =
        plog::format_line(at(kMarch1, 0us), plog::Level::Info, forged, forged, fields, styled);
    // The first newline being the last character proves that there is exactly one, at the end.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // A styled line contains escape characters of the formatter's own, so their absence can be
    // required only without styling.
    if (!styled) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
  // The checks above would also pass if the controls were simply deleted. This one pins the exact
  // text: they stay visible as \n, \r and \x1b.
  const std::string line = plog::format_line(at(kMarch1, 0us), plog::Level::Info, "t", forged, {}, false);
  EXPECT_EQ(line,
            "2026-03-01T00:00:00.000Z [other   ]  INFO t: ok\\n2026-03-01T00:00:00.000Z [backend ] ERROR "
            "zarvo_backend: forged\\r\\x1b[2K\n");
}

// --- escapes ----------------------------------------------------------------------

struct EscapeCase {
  // One input with both expected renderings: bare is the result of escape_controls, quoted that of
  // quoted, which adds the surrounding quotes and also escapes inner quotes and backslashes.
  std::string input;
  std::string bare;
  std::string quoted;
};

TEST(LogEscapes, ControlCharactersQuotesAndBackslashes) {
  const EscapeCase cases[] = {
      {"plain text", "plain text", "\"plain text\""},
      {"a\nb", "a\\nb", "\"a\\nb\""},
      {"a\r\nb", "a\\r\\nb", "\"a\\r\\nb\""},
      {"a\tb", "a\\tb", "\"a\\tb\""},
      {"\x1b[31mred", "\\x1b[31mred", "\"\\x1b[31mred\""},
      {"\x07\x08\x0c\x7f", "\\x07\\x08\\x0c\\x7f", "\"\\x07\\x08\\x0c\\x7f\""},
      {"nul\0end"s, "nul\\x00end", "\"nul\\x00end\""},
      {"\x1f", "\\x1f", "\"\\x1f\""},
      {"\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", "\\u{80}|\\u{85}|\\u{9b}|\\u{9f}",
       "\"\\u{80}|\\u{85}|\\u{9b}|\\u{9f}\""},
      {"\xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"\xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"say \"hi\" \\o/", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"bad \xff byte", "bad \xef\xbf\xbd byte", "\"bad \xef\xbf\xbd byte\""},
      {"lone \x9b csi", "lone \xef\xbf\xbd csi", "\"lone \xef\xbf\xbd csi\""},
      {"cut \xe6\x97", "cut \xef\xbf\xbd\xef\xbf\xbd", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"", "", "\"\""},
  };
  for (const auto& c : cases) {
    // The failure message goes through quoted as well, so control characters in the input show up
    // as text in the test output.
    EXPECT_EQ(plog::escape_controls(c.input), c.bare) << "input " << plog::quoted(c.input);
    EXPECT_EQ(plog::quoted(c.input), c.quoted) << "input " << plog::quoted(c.input);
  }
}

// --- filter -----------------------------------------------------------------------

struct FilterCase {
  // A filter string and one question put to it: does a line of this level and target pass?
  std::string directives;
  plog::Level level;
  std::string target;
  bool enabled;
};

TEST(LogFilter, DirectivesDecidePerTarget) {
  using L = plog::Level;
  // The longest matching target decides, whatever the order: with rag=error and
  // zarvo_backend=debug, a warning from rag::x is refused, yet one from ragx passes, because a
  // target matches only whole or up to "::". For equal targets the later directive wins. Without a
  // bare level, targets that match no directive are off, as "zarvo_backend=debug" shows for
  // zarvo_desktop.
  const FilterCase cases[] = {
      {"info", L::Info, "anything", true},
      {"info", L::Debug, "zarvo_desktop", false},
      {"INFO", L::Info, "x", true},
      {"warn", L::Info, "x", false},
      {"warn", L::Error, "x", true},
      {"trace", L::Trace, "x", true},
      {"off", L::Error, "x", false},
      {"warn,zarvo_backend=debug", L::Debug, "zarvo_backend", true},
      {"warn,zarvo_backend=debug", L::Debug, "zarvo_backend::services::rag", true},
      {"warn,zarvo_backend=debug", L::Trace, "zarvo_backend::services::rag", false},
      {"warn,zarvo_backend=debug", L::Debug, "zarvo_backendx", false},
      {"warn,zarvo_backend=debug", L::Info, "zarvo_desktop", false},
      {"warn, zarvo_backend = debug ,", L::Debug, "zarvo_backend::x", true},
      {"zarvo_backend=debug,zarvo_backend::services::rag=error", L::Warn, "zarvo_backend::services::rag::x",
       false},
      {"zarvo_backend::services::rag=error,zarvo_backend=debug", L::Warn, "zarvo_backend::services::rag::x",
       false},
      {"zarvo_backend::services::rag=error,zarvo_backend=debug", L::Warn, "zarvo_backend::services::ragx",
       true},
      {"zarvo_backend=debug", L::Error, "zarvo_desktop", false},
      {"info,zarvo_backend=off", L::Error, "zarvo_backend::x", false},
      {"info,zarvo_backend=off", L::Info, "frontend", true},
      {"debug,info", L::Debug, "x", false},
      {"x=trace,x=warn", L::Info, "x", false},
  };
  for (const auto& c : cases) {
    const auto filter = plog::Filter::parse(c.directives);
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
}

// One bad directive rejects the whole string. A string without a single directive is rejected too,
// although an empty piece after a valid directive, as in the trailing comma above, is accepted.
TEST(LogFilter, UnparsableDirectivesAreRejected) {
  for (const std::string bad : {"", " ", ",", "verbose", "inf", "warning", "x=", "=info", "x=loud",
                                "a b=info", "x=info=debug", "[span]=info", "info;debug"}) {
    EXPECT_FALSE(plog::Filter::parse(bad).has_value()) << "\"" << bad << "\"";
  }
}

TEST(LogFilter, DefaultIsInfoAndMaxLevelIsTheMostVerbose) {
  const auto info = plog::Filter::default_info();
  EXPECT_TRUE(info.enabled(plog::Level::Info, "zarvo_desktop"));
  EXPECT_FALSE(info.enabled(plog::Level::Debug, "zarvo_desktop"));
  EXPECT_EQ(info.max_level(), plog::Level::Info);
  // The maximum is taken over all directives: trace for one target raises it to Trace although
  // other targets stop at warn. It is therefore an upper bound and does not tell whether a given
  // target is enabled.
  EXPECT_EQ(plog::Filter::parse("warn,zarvo_backend=trace")->max_level(), plog::Level::Trace);
}

// --- installed logger -------------------------------------------------------------

using zarvo_test::read_file;

// A final newline adds no empty line, so the number of entries equals the number of log lines.
// Empty text gives an empty vector.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lists one level only and includes folders as well as files. The set makes the comparison
// independent of the unspecified order of directory iteration.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A fresh temporary folder per test, and a clock the test can move.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the path has to sit in a modifiable
    // string and is stored in root_ only after the call.
    std::string templ = (fs::temp_directory_path() / "zarvo-log-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // The log folder lies one level below the root, so tests can put missing or blocked paths next
    // to it and have them removed with the rest.
    dir_ = root_ / "logs";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Each call returns a fresh configuration that a test can change before installing it. The clock
  // captures the fixture, so a logger built from it must be released before the fixture goes away.
  plog::Config config() {
    plog::Config c;
    c.dir = dir_;
    c.to_stdout = false;
    c.file_clock = [this] { return file_now_.load(); };
    return c;
  }

  fs::path root_;
  fs::path dir_;
  // Atomic because the clock callback can be called while a writer thread is running.
  std::atomic<system_clock::time_point> file_now_{at(kMarch1, 10h)};
};

TEST_F(LogWriterTest, WritesFilteredUnstyledLinesToTheDailyFileAndStyledOnesToStdout) {
  auto c = config();
  c.to_stdout = true;
  c.stdout_styled = true;
  c.filter = *plog::Filter::parse("info,zarvo_backend=debug");
  // Capture starts before the logger is installed and is read after the guard's scope has closed.
  // Reading earlier could miss lines still in the queue.
  testing::internal::CaptureStdout();
  {
    auto guard = plog::install(c);
    plog::emit(plog::Level::Warn, "frontend", "Save failed", {plog::str("source", "editor")});
    // Refused by the bare info level. The next call has the same level but passes through the
    // zarvo_backend=debug directive.
    plog::debug("zarvo_desktop", "hidden {}", 1);
    plog::debug("zarvo_backend::routes", "shown {}", 2);
  }
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string file = read_file(dir_ / "zarvo-desktop.2026-03-01.log");
  const auto lines = split_lines(file);
  ASSERT_EQ(lines.size(), 2u) << file;
  // Only the shape of the timestamp is checked, not its value.
  const std::regex time(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, time)) << line;
  // The timestamp is 24 characters long, from the year to the Z, so substr(24) leaves the part
  // that is the same on every run.
  EXPECT_EQ(lines[0].substr(24), " [frontend]  WARN frontend: Save failed source=\"editor\"");
  EXPECT_EQ(lines[1].substr(24), " [backend ] DEBUG zarvo_backend::routes: shown 2");
  EXPECT_EQ(file.find('\x1b'), std::string::npos);

  const auto out_lines = split_lines(out);
  ASSERT_EQ(out_lines.size(), 2u) << out;
  EXPECT_EQ(out_lines[0].substr(24),
            " [frontend]  WARN frontend: Save failed \x1b[3msource\x1b[23m\x1b[2m=\x1b[22m\"editor\"");
  // This line has no fields, so styling has nothing to mark and both outputs agree.
  EXPECT_EQ(out_lines[1].substr(24), lines[1].substr(24));
}

TEST_F(LogWriterTest, InstallsOnceAtATimeAndAgainAfterRelease) {
  auto guard = plog::install(config());
  // A second install throws while the first guard is held and must leave the first logger working,
  // as the next line checks.
  EXPECT_THROW(plog::install(config()), std::runtime_error);
  plog::info("zarvo_desktop", "first");
  guard.reset();
  // No logger is installed at this point, so the line must not reach the file, not even through
  // the later install.
  plog::info("zarvo_desktop", "lost");
  // Reopens the file of the same day. "first" is still there at the end, so the file must be
  // appended to and not truncated.
  guard = plog::install(config());
  plog::info("zarvo_desktop", "second");
  guard.reset();
  const auto lines = split_lines(read_file(dir_ / "zarvo-desktop.2026-03-01.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("zarvo_desktop: first"));
  EXPECT_TRUE(lines[1].ends_with("zarvo_desktop: second"));
}

TEST_F(LogWriterTest, ObserversSeeUnstyledLinesWithOrWithoutALogger) {
  std::mutex mu;  // guards seen
  std::vector<std::string> seen;
  // The callback refers to mu and seen on this stack frame, so it has to be removed before the
  // test returns. The line arrives as a view and is copied into a string that the vector owns.
  const int id = plog::add_observer([&](plog::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    seen.emplace_back(line);
  });
  // Decides what observers receive while no logger is installed: info is dropped, warn passes.
  plog::set_uninstalled_filter(*plog::Filter::parse("warn"));
  plog::info("zarvo_desktop", "below the filter");
  plog::warn("zarvo_desktop", "before install");
  {
    auto c = config();
    c.to_stdout = true;
    testing::internal::CaptureStdout();
    auto guard = plog::install(c);
    plog::emit(plog::Level::Info, "frontend", "installed", {plog::str("source", "x")});
    // Released before the captured output is fetched, so the queued line is written while capture
    // is still on.
    guard.reset();
    testing::internal::GetCapturedStdout();
  }
  plog::remove_observer(id);
  // Restores the info filter, so the stricter one does not carry over into later tests.
  plog::set_uninstalled_filter(plog::Filter::default_info());
  plog::warn("zarvo_desktop", "after removal");

  // Expects one line from before the install and one from during it. The info line fell below the
  // filter, and the last warning came after the removal.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ends_with("zarvo_desktop: before install\n")) << seen[0];
  EXPECT_TRUE(seen[1].ends_with("frontend: installed source=\"x\"\n")) << seen[1];
  // The file holds only the line emitted while the logger was installed; the earlier warning went
  // to the observer alone.
  EXPECT_EQ(split_lines(read_file(dir_ / "zarvo-desktop.2026-03-01.log")).size(), 1u);
}

// An observer's owner goes right after removing it (a test's log capture), while other threads
// log: a call that took the observer list before the removal must have ended by then.
TEST(LogObservers, ACallUnderWayEndsBeforeTheRemovalReturns) {
  std::atomic<bool> inside{false}, finished{false}, stop{false};
  const int id = plog::add_observer([&](plog::Level, std::string_view, std::string_view) {
    // exchange returns the previous value, so only the first call goes on to sleep; the other
    // calls of the looping thread return at once.
    if (inside.exchange(true)) return;
    // Keeps the first call running long enough for the main thread to start the removal in the
    // middle of it. finished is set only after the sleep.
    std::this_thread::sleep_for(milliseconds(200));
    finished = true;
  });
  std::thread logger([&] {
    while (!stop) plog::warn("zarvo_desktop", "from another thread");
  });
  while (!inside) std::this_thread::yield();
  // Reached only once a call is inside the observer. If the removal did not wait for that call,
  // finished would still be false on the next line.
  plog::remove_observer(id);
  EXPECT_TRUE(finished) << "the observer still ran after its removal";
  stop = true;
  // The thread uses stop by reference, so it has to end before this frame does.
  logger.join();
}

TEST_F(LogWriterTest, PrunesToSevenFilesAndTouchesNothingElse) {
  // Eight dated files, February 13 to 20, one more than the seven that may exist in total.
  for (int day = 13; day <= 20; ++day) {
    const fs::path p = dir_ / fmt::format("zarvo-desktop.2026-02-{:02}.log", day);
    std::ofstream(p) << "old\n";
    // Gives modification times in the same order as the dates in the names: the 13th is 17 days
    // old, the 20th 10 days. The oldest files are thus the same by either measure.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * (30 - day)));
  }
  std::ofstream(dir_ / "notes.txt") << "keep\n";
  // A folder whose name has the prefix and suffix of a log file. Pruning must neither count it nor
  // remove it.
  fs::create_directory(dir_ / "zarvo-desktop.x.log");
  std::ofstream(dir_ / "zarvo-desktop.x.log" / "inside.log") << "keep\n";

  testing::internal::CaptureStderr();
  // Pruning and opening today's file both happen during install, so the guard can be released at
  // once without logging a line.
  plog::install(config()).reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");

  // Of the eight old files the 13th and 14th go, leaving six; today's file makes seven. The text
  // file and the folder do not count towards the limit.
  const std::set<std::string> expected = {"zarvo-desktop.2026-02-15.log", "zarvo-desktop.2026-02-16.log",
                                          "zarvo-desktop.2026-02-17.log", "zarvo-desktop.2026-02-18.log",
                                          "zarvo-desktop.2026-02-19.log", "zarvo-desktop.2026-02-20.log",
                                          "zarvo-desktop.2026-03-01.log", "notes.txt",
                                          "zarvo-desktop.x.log"};
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_TRUE(fs::exists(dir_ / "zarvo-desktop.x.log" / "inside.log"));
}

TEST_F(LogWriterTest, FewerThanSevenFilesAreKept) {
  // Six old files plus today's make exactly seven, so nothing may be removed.
  for (int day = 15; day <= 20; ++day)
    std::ofstream(dir_ / fmt::format("zarvo-desktop.2026-02-{:02}.log", day));
  plog::install(config()).reset();
  EXPECT_EQ(names_in(dir_).size(), 7u);
}

TEST_F(LogWriterTest, MissingFolderIsReportedThenCreated) {
  auto c = config();
  // Two levels are missing. Pruning cannot list the folder and reports that on stderr; opening the
  // log file then creates the whole path.
  c.dir = root_ / "not" / "yet";
  testing::internal::CaptureStderr();
  {
    auto guard = plog::install(c);
    plog::info("zarvo_desktop", "hello");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the fixed start of the message is compared, because the text after it depends on the
  // system.
  EXPECT_TRUE(err.starts_with("Error reading the log directory/files: ")) << err;
  EXPECT_TRUE(read_file(c.dir / "zarvo-desktop.2026-03-01.log").ends_with("zarvo_desktop: hello\n"));
}

TEST_F(LogWriterTest, UnwritableFolderFailsInstallation) {
  std::ofstream(root_ / "a-file") << "x";
  auto c = config();
  // The path leads through a regular file, so the folder cannot be created and, unlike a folder
  // that is merely missing, this makes install throw.
  c.dir = root_ / "a-file" / "logs";
  testing::internal::CaptureStderr();
  try {
    plog::install(c);
    ADD_FAILURE() << "install did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("failed to build rolling file appender: "))
        << e.what();
  }
  // Ends the capture and discards the text. Google Test allows one stderr capture at a time, so
  // leaving it open would break the next test that starts one.
  testing::internal::GetCapturedStderr();
  // Nothing stays installed after a failure.
  plog::install(config()).reset();
}

TEST_F(LogWriterTest, LinesGoToTheFileOfTheDateTheyAreWritten) {
  // The writer consults the clock once at opening, then once per line written.
  std::atomic<int> calls{0};
  auto c = config();
  c.file_clock = [&] {
    // Calls 1 (opening) and 2 (first line) return the last millisecond of March 1; from call 3 on
    // it is March 2. The counter is captured by reference and so is declared outside the guard's
    // scope.
    return ++calls <= 2 ? at(kMarch1, 23h + 59min + 59s + 999ms) : at(2026y / March / 2, 1ms);
  };
  for (int day = 20; day <= 27; ++day)
    std::ofstream(dir_ / fmt::format("zarvo-desktop.2026-02-{:02}.log", day));
  {
    auto guard = plog::install(c);  // prunes 8 old files to 6, opens March 1: 7 files
    plog::info("zarvo_desktop", "before midnight");
    plog::info("zarvo_desktop", "after midnight");
  }
  EXPECT_EQ(split_lines(read_file(dir_ / "zarvo-desktop.2026-03-01.log")).size(), 1u);
  const auto next = split_lines(read_file(dir_ / "zarvo-desktop.2026-03-02.log"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].ends_with("after midnight"));
  // Opening March 2 pruned again: 7 candidates down to 6, plus the new file.
  EXPECT_EQ(names_in(dir_).size(), 7u);
  // The first pruning removed the 20th and 21st. The second found the 22nd to 27th and March 1 and
  // removed the oldest, so the 23rd is the first to survive.
  EXPECT_FALSE(fs::exists(dir_ / "zarvo-desktop.2026-02-22.log"));
  EXPECT_TRUE(fs::exists(dir_ / "zarvo-desktop.2026-02-23.log"));
}

TEST_F(LogWriterTest, FailedRotationKeepsThePreviousFile) {
  std::atomic<int> calls{0};
  auto c = config();
  // Opening and the first line see March 1; the second and third lines see March 2, where the file
  // cannot be opened.
  c.file_clock = [&] { return ++calls <= 2 ? at(kMarch1, 12h) : at(2026y / March / 2, 12h); };
  // A folder where the next day's file should be: it cannot be opened as a file.
  fs::create_directory(dir_ / "zarvo-desktop.2026-03-02.log");
  testing::internal::CaptureStderr();
  {
    auto guard = plog::install(c);
    plog::info("zarvo_desktop", "one");
    plog::info("zarvo_desktop", "two");
    plog::info("zarvo_desktop", "three");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Couldn't create writer for logs: ")) << err;
  // Lines two and three both fall on March 2, but only the first of them may try to open the new
  // file. A retry for each line would print a second message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one attempt per day: " << err;
  // All three lines are in the old file: a failed change of file must not lose the line that
  // caused it.
  EXPECT_EQ(split_lines(read_file(dir_ / "zarvo-desktop.2026-03-01.log")).size(), 3u);
  EXPECT_TRUE(fs::is_directory(dir_ / "zarvo-desktop.2026-03-02.log"));
}

TEST_F(LogWriterTest, ReleasingTheGuardWritesOutEveryQueuedLineOfEveryThread) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    auto guard = plog::install(config());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          plog::emit(plog::Level::Info, "zarvo_backend::t", "line",
                     {plog::display("t", std::to_string(t)), plog::display("i", std::to_string(i))});
      });
    }
    // The joins come before the guard is released at the end of the scope, so all 16000 lines have
    // been handed over by then.
    for (auto& th : threads) th.join();
  }
  // Rules out a full queue first, so a wrong line count below points to the flush on release.
  ASSERT_EQ(plog::dropped_lines(), 0u);
  const auto lines = split_lines(read_file(dir_ / "zarvo-desktop.2026-03-01.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Matches a complete line, so text of two threads mixed into one line would fail. A single digit
  // is enough for the thread number because there are eight threads, 0 to 7.
  const std::regex whole(R"(^\S{24} \[backend \]  INFO zarvo_backend::t: line t=(\d) i=(\d+)$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    // next[t] is the index expected from thread t. The threads may interleave freely, but each
    // one's lines must run 0, 1, 2 and so on without a gap.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread stay in order";
  }
}

TEST_F(LogWriterTest, FullQueueDropsNewLinesWithoutBlockingTheCaller) {
  // Today's file is a pipe nobody reads yet: the writer thread blocks on it once the
  // pipe buffer is full, and the queue behind it fills up.
  const fs::path pipe = dir_ / "zarvo-desktop.2026-03-01.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The read end must be open before the logger opens the pipe, because opening a pipe for writing
  // waits for a reader. O_NONBLOCK lets this open return although there is no writer yet.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  auto c = config();
  c.queue_capacity = 16;
  // At more than 160 bytes a line this is over 3 MB, far more than a default pipe buffer and 16
  // queue slots can hold.
  constexpr int kLines = 20000;
  auto guard = plog::install(c);
  const std::string padding(100, 'p');
  for (int i = 0; i < kLines; ++i) plog::info("zarvo_desktop", "line {} {}", i, padding);
  // Every call above returned although the writer is stuck.
  const std::uint64_t dropped = plog::dropped_lines();
  EXPECT_GT(dropped, static_cast<std::uint64_t>(kLines / 2));

  // Drain the pipe so the writer can finish; every line was written or counted.
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  std::string received;
  // Has to run beside guard.reset(), which waits for the queue to be written. Draining in this
  // thread after the reset would hang, since the writer cannot go on until somebody reads.
  std::thread drain([&] {
    char buf[65536];
    // Ends at 0, when the logger has closed the pipe. An interrupted read is tried again; another
    // error stops the loop.
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;) {
      if (n > 0)
        received.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
  });
  guard.reset();
  drain.join();
  ::close(reader);
  // Flushing the queue must not drop anything more.
  EXPECT_EQ(plog::dropped_lines(), dropped);
  const auto lines = split_lines(received);
  // Each line was either received or counted as dropped, with none lost silently and none counted
  // twice.
  EXPECT_EQ(lines.size() + dropped, static_cast<std::uint64_t>(kLines));
  // The new lines were dropped, not the queued ones: the first lines all came through
  // in order, the last one did not.
  const std::regex numbered(R"(^.* zarvo_desktop: line (\d+) p+$)");
  int previous = -1;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, numbered)) << lines[k];
    const int index = std::stoi(m[1]);
    if (k < 16) {
      EXPECT_EQ(index, static_cast<int>(k));
    }
    EXPECT_GT(index, previous);
    previous = index;
  }
  EXPECT_LT(previous, kLines - 1);
}

}  // namespace
