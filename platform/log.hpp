#pragma once
// One process-wide stream of structured log events: a level, a target (the module
// path of the emitting code, or a name of its own such as "frontend"), a message and
// further named fields. Installed once at start-up; written as one line per event to
// daily rolling files (through a bounded, lossy queue and one writer thread) and to
// standard output (by the emitting thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// How a field's value is written after "name=".
enum class FieldStyle : std::uint8_t {
  Quoted,   // a string: between double quotes, with escapes (source="editor")
  Display,  // bare text (log_dir=/home/a/logs); control characters still escaped
};

struct Field {
  std::string name;
  std::string value;
  FieldStyle style = FieldStyle::Quoted;
};

inline Field str(std::string name, std::string value) {
  return Field{std::move(name), std::move(value), FieldStyle::Quoted};
}
inline Field display(std::string name, std::string value) {
  return Field{std::move(name), std::move(value), FieldStyle::Display};
}

// Level filter: a default level plus per-target levels ("info",
// "warn,zarvo_backend=debug,zarvo_backend::services::rag=trace"). Entries are
// separated by commas (blanks around them ignored); a bare level sets the default, and
// "target=level" the level of one target. A target entry matches a target equal to it
// or beginning with it followed by "::"; the longest matching entry wins, and a later
// entry for the same target replaces an earlier one. Level names (trace, debug, info,
// warn, error, off) are case-insensitive; "off" disables. Without a bare level, targets
// that no entry matches are off. Anything else (an unknown level, an empty list, a
// target with blanks or other characters than letters, digits, '_', ':', '.' and '-')
// makes parse return nullopt.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter default_info();
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive admits.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    int level;           // index of Level, or 5 for "off"
  };
  // Longest target first, the default (if any) last: the first match decides.
  std::vector<Directive> directives_;
};

// The ten-character component tag chosen from the event's target.
std::string_view component_tag(std::string_view target);

// Formats one complete line (ending in a line feed) as both outputs write it.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool styled);

// Escapes control characters of a message or bare value so no input can start a
// new line or send terminal codes: LF, CR and TAB as \n \r \t, other C0 controls,
// DEL and ESC as \xNN (lowercase hex), C1 controls as \u{NN}. Bytes that are not
// valid UTF-8 become U+FFFD, so a line is always valid UTF-8.
std::string escape_controls(std::string_view text);

// The quoted debug form of a text: between double quotes, with quotes,
// backslashes and control characters escaped by backslashes.
std::string quoted(std::string_view text);

struct Config {
  std::filesystem::path dir;
  std::string prefix = "zarvo-desktop";
  std::string suffix = "log";
  std::size_t max_files = 7;
  std::size_t queue_capacity = 128000;
  Filter filter = Filter::default_info();
  bool to_stdout = true;
  bool stdout_styled = true;
  // Picks the date of the file a line goes to. Consulted once when the first file is
  // opened and then once for every line the writer thread writes, on that thread.
  // Empty: the system clock. Tests set it to move the writer across midnight.
  std::function<std::chrono::system_clock::time_point()> file_clock;
};

// Owns the background writer. Releasing it writes out the queued lines and stops
// the writer thread, waiting about one second at most.
class WriterGuard {
 public:
  virtual ~WriterGuard() = default;
};

// Installs the process-wide logger. Throws std::runtime_error when the file writer
// cannot be created ("failed to build rolling file appender: <cause>") or when a
// logger is already installed.
std::unique_ptr<WriterGuard> install(const Config& config);

// Lines dropped because the writer's queue was full, since the last installation
// (kept after the guard is released).
std::uint64_t dropped_lines();

// Receives every event that passes the filter, as its unstyled line, after the
// outputs have it. Works with or without an installed logger (then the observers
// are the only output). For tests; returns an id for remove_observer, after which the
// observer is never called again (it waits for calls under way; an observer must not remove
// itself).
using Observer = std::function<void(Level level, std::string_view target, std::string_view line)>;
int add_observer(Observer observer);
void remove_observer(int id);
// Replaces the filter used while no logger is installed (default "info").
void set_uninstalled_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace platform::log
