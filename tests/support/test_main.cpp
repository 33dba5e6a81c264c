// The main of the test programs: GoogleTest's, started as the program starts (SIGPIPE
// ignored, the allocator's settings), so the backend behaves in a test as in the program.
// A test program that crashes writes the backtrace of the thread that met the signal to
// stderr before it ends with that signal, so a crash on a machine we cannot reach (CI) still
// names its place: the product's libraries keep their line tables, test code its symbols.
// With ZARVO_TEST_SHARD=<index>/<count> a program runs only its share of the suites.
#include <backtrace.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_start.hpp"

namespace {

backtrace_state* crash_state = nullptr;

void write_err(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_line(const char* format, auto... values) {
  char line[1024];
  const int n = std::snprintf(line, sizeof line, format, values...);
  if (n > 0) write_err(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

void on_backtrace_error(void*, const char* message, int) {
  write_line("  (backtrace: %s)\n", message);
}

void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  write_line("  %#zx %s\n", *static_cast<std::uintptr_t*>(data), symbol ? symbol : "??");
}

int on_frame(void*, std::uintptr_t pc, const char* file, int line, const char* function) {
  if (function) {
    write_line("  %#zx %s %s:%d\n", pc, function, file ? file : "??", line);
  } else {
    // No line table (test code, system libraries): the symbol table's name.
    backtrace_syminfo(crash_state, pc, on_symbol, on_backtrace_error, &pc);
  }
  return 0;
}

void on_crash(int signal) {
  write_line("\n*** %s: the backtrace of the thread that met it:\n", strsignal(signal));
  backtrace_full(crash_state, 1, on_frame, on_backtrace_error, nullptr);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void report_crashes() {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers print their own reports
  crash_state = backtrace_create_state(nullptr, 1, on_backtrace_error, nullptr);
  if (!crash_state) return;
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = on_crash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
#endif
}

// GoogleTest's patterns: `*` is any text, `?` one character.
bool matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches_any(std::string_view patterns, std::string_view name) {
  while (!patterns.empty()) {
    const std::size_t end = std::min(patterns.find(':'), patterns.size());
    if (matches(patterns.substr(0, end), name)) return true;
    patterns.remove_prefix(std::min(end + 1, patterns.size()));
  }
  return false;
}

// Leaves this shard the suites that fall to it: whole suites, so what a suite sets up once (a
// database, a server, a desktop instance) is set up once in the run, not in every shard that
// holds one of its tests. The suites go, largest first, to the shard with the fewest tests so
// far; only the tests that the filter leaves count.
void keep_this_shards_suites() {
  const char* setting = std::getenv("ZARVO_TEST_SHARD");
  if (!setting) return;
  // A death test's child, started anew by its test, runs just that test wherever it falls.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
  int index = -1, count = 0;
  if (std::sscanf(setting, "%d/%d", &index, &count) != 2 || count < 1 || index < 0 || index >= count) {
    std::fprintf(stderr, "ZARVO_TEST_SHARD must be <index>/<count> with index below count, not \"%s\"\n",
                 setting);
    std::exit(2);
  }
  const std::string filter = GTEST_FLAG_GET(filter);
  const std::size_t minus = filter.find('-');
  const std::string positive = filter.substr(0, minus);
  const std::string negative = minus == std::string::npos ? "" : filter.substr(minus + 1);
  const auto runs = [&](const std::string& name) {
    return (positive.empty() || matches_any(positive, name)) && !matches_any(negative, name);
  };

  struct Suite {
    std::string name;
    int tests = 0;
  };
  std::vector<Suite> suites;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    Suite entry{suite.name()};
    for (int j = 0; j < suite.total_test_count(); ++j)
      if (runs(entry.name + "." + suite.GetTestInfo(j)->name())) ++entry.tests;
    if (entry.tests > 0) suites.push_back(std::move(entry));
  }
  std::stable_sort(suites.begin(), suites.end(),
                   [](const Suite& a, const Suite& b) { return a.tests > b.tests; });
  std::vector<int> load(static_cast<std::size_t>(count), 0);
  std::string others;
  for (const Suite& suite : suites) {
    const auto shard = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
    load[static_cast<std::size_t>(shard)] += suite.tests;
    if (shard != index) others += (others.empty() ? "" : ":") + suite.name + ".*";
  }
  if (others.empty()) return;
  GTEST_FLAG_SET(filter, positive + "-" + negative + (negative.empty() ? "" : ":") + others);
}

}  // namespace

int main(int argc, char** argv) {
  platform::start_as_the_program();
  report_crashes();
  testing::InitGoogleTest(&argc, argv);
  keep_this_shards_suites();
  return RUN_ALL_TESTS();
}
