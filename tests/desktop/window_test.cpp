/*
 * Calls the desktop shell's window-side functions directly in the test process, without opening a
 * window. Lookup tests feed request paths to the UI resolver, against a small table made here and
 * against the table built into the program. Command tests pass raw JSON text to the IPC dispatcher
 * and then compare both the returned answer and the log lines it caused. Those lines come from a
 * capturing fixture that changes the log filter and registers an observer through free functions,
 * so its teardown has to undo both before the next test. The exit tests build on the same fixture
 * and read the captured lines to see whether a database manager was stopped.
 */
#include "window.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace plog = platform::log;
using zarvo_desktop::UiFile;

// --- the built-in UI table ---------------------------------------------------------

const UiFile kTable[] = {
    {"/index.html", "root page"},
    {"/about.html", "about page"},
    {"/about/index.html", "about folder page"},
    {"/docs/index.html", "docs folder page"},
    {"/docs/guide.md", "guide"},
    {"/_app/immutable/app.js", "script"},
};

struct LookupCase {
  std::string requested;
  std::string expected;  // the path of the file served
};

class UiLookupTest : public ::testing::TestWithParam<LookupCase> {};

// The null check is fatal because the next line dereferences the result; a failed lookup then ends
// this case instead of crashing the whole test program.
TEST_P(UiLookupTest, FollowsTheLookupOrder) {
  const UiFile* file = zarvo_desktop::resolve_ui_path(kTable, GetParam().requested);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, GetParam().expected);
}

// The order matters for "/about": there is no exact entry, "/about.html" matches next, and
// "/about/index.html" is never reached. "/docs/guide" finds nothing as it stands, with ".html" or
// with "/index.html", so it ends at the root page; ".md" is not among the endings tried. "/About"
// shows that case counts, and "docs/guide.md" that a missing leading slash is supplied.
INSTANTIATE_TEST_SUITE_P(
    Paths, UiLookupTest,
    ::testing::Values(LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"},
                      LookupCase{"/index.html", "/index.html"},
                      // unchanged first
                      LookupCase{"/about.html", "/about.html"},
                      LookupCase{"/docs/guide.md", "/docs/guide.md"},
                      LookupCase{"/_app/immutable/app.js", "/_app/immutable/app.js"},
                      LookupCase{"docs/guide.md", "/docs/guide.md"},
                      // then + ".html", which wins over + "/index.html"
                      LookupCase{"/about", "/about.html"},
                      // then + "/index.html"
                      LookupCase{"/docs", "/docs/index.html"},
                      // finally the application's own page: client-side routes and unknown files
                      LookupCase{"/settings/profile", "/index.html"},
                      LookupCase{"/missing.js", "/index.html"}, LookupCase{"/docs/guide", "/index.html"},
                      LookupCase{"/About", "/index.html"}));

// The final fallback is itself a table entry, so without "/index.html" both an unknown route and
// "/" give null, while exact matches still work. Callers therefore have to handle null.
TEST(UiLookup, TableWithoutIndexServesNothingUnknown) {
  const UiFile table[] = {{"/app.js", "script"}};
  EXPECT_EQ(zarvo_desktop::resolve_ui_path(table, "/settings"), nullptr);
  EXPECT_EQ(zarvo_desktop::resolve_ui_path(table, "/"), nullptr);
  ASSERT_NE(zarvo_desktop::resolve_ui_path(table, "/app.js"), nullptr);
}

// The overload without a table argument searches the built-in one. Comparing pointers at the end
// shows that a client-side route yields the very same entry, not just an equal one.
TEST(UiLookup, BuiltInTableHoldsThePage) {
  const UiFile* page = zarvo_desktop::resolve_ui_path("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/index.html");
  // Only the first 40 bytes go into the failure message, which keeps a wrong page from flooding
  // the output.
  EXPECT_TRUE(page->bytes.starts_with("<!doctype html>")) << page->bytes.substr(0, 40);
  EXPECT_NE(page->bytes.find("<title>Qelmar</title>"), std::string_view::npos);
  EXPECT_NE(page->bytes.find("log_frontend"), std::string_view::npos);
  EXPECT_TRUE(page->bytes.ends_with("</html>\n"));
  // A client-side route of the page loads the page.
  EXPECT_EQ(zarvo_desktop::resolve_ui_path("/conversations/42"), page);
}

// The last dot decides, so "start.BX3.js" is a script, and case is ignored, so "app.CSS" is a
// style sheet. A dot in a folder name does not count: "/v1.2/README" has no extension and gets the
// binary default, like "/LICENSE".
TEST(UiLookup, ContentTypeComesFromTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.BX3.js", "text/javascript"},
      {"/_app/immutable/assets/app.CSS", "text/css"},
      {"/docs/help.md", "text/markdown"},
      {"/favicon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/manifest.json", "application/json"},
      {"/robots.txt", "text/plain"},
      {"/fonts/x.woff2", "font/woff2"},
      {"/LICENSE", "application/octet-stream"},
      {"/v1.2/README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(zarvo_desktop::ui_content_type(path), type) << path;
}

// --- log_frontend and the IPC command ---------------------------------------------

TEST(FrontendLevel, OnlyExactLowercaseNamesSelectALevel) {
  // Names are matched whole, with no trimming and no case folding. Whatever does not match,
  // including the empty string and " error" with its leading blank, falls back to Info rather than
  // being refused.
  const std::pair<std::string, plog::Level> cases[] = {
      {"error", plog::Level::Error}, {"warn", plog::Level::Warn},    {"debug", plog::Level::Debug},
      {"trace", plog::Level::Trace}, {"info", plog::Level::Info},    {"INFO", plog::Level::Info},
      {"Warn", plog::Level::Info},   {"warning", plog::Level::Info}, {"ERROR", plog::Level::Info},
      {"", plog::Level::Info},       {" error", plog::Level::Info},  {"fatal", plog::Level::Info},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(zarvo_desktop::frontend_level(name), level) << name;
}

// Captures every line that passes the filter; "trace" lets everything through
// unless a test asks for the default "info".
class CapturedLog : public ::testing::Test {
 protected:
  // The filter lives outside the fixture object, so it stays in force until TearDown sets the
  // default again.
  void SetUp() override {
    plog::set_uninstalled_filter(*plog::Filter::parse("trace"));
    // The callback holds a pointer to this fixture and receives views, so it copies both texts
    // into strings before they are stored. The lock lets a line arrive from another thread while a
    // test reads the list.
    id_ = plog::add_observer([this](plog::Level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({std::string(target), std::string(line)});
    });
  }
  // The observer has to go before the fixture is destroyed, since a later log line would otherwise
  // call into a dead object.
  void TearDown() override {
    plog::remove_observer(id_);
    plog::set_uninstalled_filter(plog::Filter::default_info());
  }

  struct Line {
    std::string target;
    std::string text;
  };
  // Returns a copy made under the lock, so a test can index the result while further lines arrive.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The line after its time stamp and blank, without the line feed.
  static std::string rest(const std::string& line) {
    // Cuts at the first blank, which relies on the time stamp containing none. If the line has no
    // blank at all, find gives npos, adding one wraps to 0, and the whole line is kept.
    std::string s = line.substr(line.find(' ') + 1);
    if (s.ends_with('\n')) s.pop_back();
    return s;
  }

  // The handle from add_observer, needed to unregister in TearDown.
  int id_ = 0;
  std::mutex mutex_;  // guards lines_
  std::vector<Line> lines_;
};

// The name becomes the suffix of the generated test name, so GoogleTest needs it to be unique
// within the suite and made of letters, digits or underscores.
struct CommandCase {
  std::string name;
  std::string request;
  std::string expected_line;  // after the time stamp
};

// Only the parameter interface is added here, because CapturedLog already derives from Test and
// TestWithParam would bring in a second Test base.
class LogFrontendCommand : public CapturedLog, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(LogFrontendCommand, LogsOneLineAndAnswersNull) {
  auto answer = zarvo_desktop::dispatch_ipc(GetParam().request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->payload;
  EXPECT_EQ(answer->payload, "null");
  // The id comes back as JSON text: the number 7 in the request is the string 7 here, without
  // quotes.
  EXPECT_EQ(answer->id, "7");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "frontend");
  EXPECT_EQ(rest(got[0].text), GetParam().expected_line);
}

// The level is right-aligned to five characters, so "WARN" and "INFO" follow two blanks and
// "ERROR" follows one. A missing or null source becomes "frontend", but an empty one stays empty.
// The source is quoted and escaped in the line while the message is written raw, and the order of
// keys in the request makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFrontendCommand,
    ::testing::Values(
        CommandCase{"WarnWithoutSource",
                    R"({"cmd":"log_frontend","args":{"level":"warn","message":"x"},"id":7})",
                    R"([frontend]  WARN frontend: x source="frontend")"},
        CommandCase{"CapitalisedLevelIsInfo",
                    R"({"cmd":"log_frontend","args":{"level":"Warn","message":"x"},"id":7})",
                    R"([frontend]  INFO frontend: x source="frontend")"},
        CommandCase{
            "ErrorWithSource",
            R"({"cmd":"log_frontend","args":{"level":"error","message":"Save failed","source":"editor"},"id":7})",
            R"([frontend] ERROR frontend: Save failed source="editor")"},
        CommandCase{"NullSourceIsTheDefault",
                    R"({"cmd":"log_frontend","args":{"level":"debug","message":"m","source":null},"id":7})",
                    R"([frontend] DEBUG frontend: m source="frontend")"},
        CommandCase{"EmptySourceStaysEmpty",
                    R"({"id":7,"cmd":"log_frontend","args":{"source":"","message":"m","level":"trace"}})",
                    R"([frontend] TRACE frontend: m source="")"},
        CommandCase{
            "MessageAndSourceKeptAsGiven",
            R"({"cmd":"log_frontend","args":{"level":"info","message":"a \"quoted\" word","source":"x\"y"},"id":7})",
            R"([frontend]  INFO frontend: a "quoted" word source="x\"y")"}),
    [](const auto& info) { return info.param.name; });

// Replaces the trace filter from SetUp. The page still gets a successful answer, so it cannot tell
// that its line was dropped.
TEST_F(CapturedLog, TraceCallIsAnsweredButFilteredByDefault) {
  plog::set_uninstalled_filter(plog::Filter::default_info());
  auto answer =
      zarvo_desktop::dispatch_ipc(R"({"cmd":"log_frontend","args":{"level":"trace","message":"t"},"id":1})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, "null");
  EXPECT_TRUE(lines().empty());
}

// The error is given without its outer quotes, which the test adds itself. The text must not
// contain characters that JSON would escape, or the comparison would no longer hold.
struct RejectCase {
  std::string name;
  std::string request;
  std::string error;  // the rejection's text
};

class LogFrontendRejects : public CapturedLog, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(LogFrontendRejects, AnswersTheErrorAndLogsNothing) {
  auto answer = zarvo_desktop::dispatch_ipc(GetParam().request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // A string id keeps its quotes, because the answer carries it as JSON text.
  EXPECT_EQ(answer->id, "\"call-3\"");
  EXPECT_EQ(answer->payload, "\"" + GetParam().error + "\"");
  EXPECT_TRUE(lines().empty());
}

// Arguments are checked in the order level, message, source, and the first problem is the one
// reported. In "LevelCheckedFirst" the message also has the wrong type, yet the error names the
// level. A request without "args" is treated like one with empty arguments, and a missing key
// reads differently from a null one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFrontendRejects,
    ::testing::Values(
        RejectCase{
            "MissingMessage", R"({"cmd":"log_frontend","args":{"level":"warn"},"id":"call-3"})",
            "invalid args `message` for command `log_frontend`: command log_frontend missing required key "
            "message"},
        RejectCase{
            "LevelCheckedFirst", R"({"cmd":"log_frontend","args":{"message":5},"id":"call-3"})",
            "invalid args `level` for command `log_frontend`: command log_frontend missing required key "
            "level"},
        RejectCase{
            "LevelNotAString", R"({"cmd":"log_frontend","args":{"level":3,"message":"m"},"id":"call-3"})",
            "invalid args `level` for command `log_frontend`: invalid type: integer, expected a string"},
        RejectCase{
            "MessageNull", R"({"cmd":"log_frontend","args":{"level":"info","message":null},"id":"call-3"})",
            "invalid args `message` for command `log_frontend`: invalid type: null, expected a string"},
        RejectCase{
            "MessageCheckedBeforeSource",
            R"({"cmd":"log_frontend","args":{"level":"info","source":1},"id":"call-3"})",
            "invalid args `message` for command `log_frontend`: command log_frontend missing required key "
            "message"},
        RejectCase{
            "SourceNotAString",
            R"({"cmd":"log_frontend","args":{"level":"info","message":"m","source":["a"]},"id":"call-3"})",
            "invalid args `source` for command `log_frontend`: invalid type: sequence, expected a string or "
            "null"},
        RejectCase{
            "NoArguments", R"({"cmd":"log_frontend","id":"call-3"})",
            "invalid args `level` for command `log_frontend`: command log_frontend missing required key "
            "level"},
        RejectCase{"UnknownCommand",
                   R"({"cmd":"open_file","args":{"level":"info","message":"m"},"id":"call-3"})",
                   "command open_file not found"},
        RejectCase{"NoCommand", R"({"args":{},"id":"call-3"})", "invalid IPC message: no command name"}),
    [](const auto& info) { return info.param.name; });

// Without an id there is no call to settle, so no answer is returned, even for an otherwise valid
// command. Unparsable text, a JSON array and a truncated object take the same path, and the
// command itself is not run: the warning is the only line.
TEST_F(CapturedLog, MessageWithoutAnIdIsIgnoredWithAWarning) {
  const std::string requests[] = {R"({"cmd":"log_frontend","args":{"level":"info","message":"m"}})",
                                  "not json", R"(["log_frontend"])",
                                  R"({"cmd":"log_frontend","args":{"level":"info","message":"m"},)"};
  for (const std::string& request : requests) {
    // Empties the list so that the count of one applies to this request alone.
    clear();
    EXPECT_FALSE(zarvo_desktop::dispatch_ipc(request).has_value()) << request;
    auto got = lines();
    ASSERT_EQ(got.size(), 1u) << request;
    EXPECT_EQ(got[0].target, "zarvo_desktop");
    EXPECT_EQ(rest(got[0].text), "[desktop ]  WARN zarvo_desktop: Ignoring an IPC message without an id");
  }
}

// Id and payload are pasted in as JSON text, which is also valid script, so a string id brings its
// own quotes. The leading test of window.zarvo makes the script do nothing on a page that lacks
// the object.
TEST(IpcAnswer, ScriptSettlesTheCallWithTheAnswer) {
  EXPECT_EQ(zarvo_desktop::ipc_answer_script({"7", true, "null"}),
            "window.zarvo && window.zarvo.__settle(7, true, null);");
  EXPECT_EQ(zarvo_desktop::ipc_answer_script({"\"a\"", false, "\"bad\""}),
            "window.zarvo && window.zarvo.__settle(\"a\", false, \"bad\");");
}

TEST(WindowSettings, UserAgentNamesTheShell) {
  EXPECT_EQ(zarvo_desktop::user_agent(), "Qelmar-Desktop zarvo-gtk-shell");
}

// --- the exit hook -------------------------------------------------------------

class ExitHookTest : public CapturedLog {
 protected:
  void SetUp() override {
    // The base SetUp has to run as well, or no lines would be captured.
    CapturedLog::SetUp();
    // mkdtemp overwrites the X characters in place, so it needs a writable string. root_ is set
    // only after it succeeds.
    std::string templ = (fs::temp_directory_path() / "zarvo-exit-hook-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    CapturedLog::TearDown();
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A manager that was never started: stopping it returns at once.
  std::unique_ptr<platform::PostgresManager> idle_manager() {
    platform::PostgresSettings settings;
    settings.installation_dir = root_ / "postgres";
    settings.data_dir = root_ / "data";
    settings.password_file = root_ / "pwfile";
    settings.port = 0;
    return std::make_unique<platform::PostgresManager>(settings);
  }

  fs::path root_;
};

// The first event takes the manager out of the slot and stops it, which gives the two lines. The
// later events find the slot empty and write nothing, so the order or repetition of exit events
// does not matter.
TEST_F(ExitHookTest, StopsTheServerOnceAcrossBothExitEvents) {
  zarvo_desktop::DatabaseSlot slot;
  slot.put(idle_manager());
  zarvo_desktop::exit_hook(slot, platform::window::AppEvent::ExitRequested);
  zarvo_desktop::exit_hook(slot, platform::window::AppEvent::Exit);
  zarvo_desktop::exit_hook(slot, platform::window::AppEvent::ExitRequested);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(rest(got[0].text), "[desktop ]  INFO zarvo_desktop: Stopping embedded PostgreSQL...");
  EXPECT_EQ(rest(got[1].text), "[desktop ]  INFO zarvo_desktop: PostgreSQL stopped");
  EXPECT_EQ(slot.take(), nullptr);
}

// An empty slot is a normal state at exit, for instance when no manager was ever put in, and must
// not produce a misleading "stopped" line.
TEST_F(ExitHookTest, ExitWithoutAServerWritesNothing) {
  zarvo_desktop::DatabaseSlot slot;
  zarvo_desktop::exit_hook(slot, platform::window::AppEvent::ExitRequested);
  zarvo_desktop::exit_hook(slot, platform::window::AppEvent::Exit);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
