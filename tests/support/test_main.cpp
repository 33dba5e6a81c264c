// The main of the test programs: GoogleTest's, started as the program starts (SIGPIPE
// ignored, the allocator's settings), so the backend behaves in a test as in the program.
// A test program that crashes writes the backtrace of the thread that met the signal to
// stderr before it ends with that signal, so a crash on a machine we cannot reach (CI) still
// names its place: the product's libraries keep their line tables, test code its symbols.
#include <backtrace.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  platform::start_as_the_program();
  report_crashes();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
