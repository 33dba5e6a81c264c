#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform::log {

namespace {

using Clock = std::chrono::system_clock;

constexpr int kOff = 5;
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

// Terminal styling of field names (italic) and of the "=" (dim).
constexpr std::string_view kItalicOn = "\x1b[3m";
constexpr std::string_view kItalicOff = "\x1b[23m";
constexpr std::string_view kDimOn = "\x1b[2m";
constexpr std::string_view kDimOff = "\x1b[22m";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i <= kOff; ++i) {
    const std::string_view name = names[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k) {
      char c = text[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[k];
    }
    if (same) return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

bool target_matches(std::string_view entry, std::string_view target) {
  if (entry.empty()) return true;
  if (!target.starts_with(entry)) return false;
  return target.size() == entry.size() || target.substr(entry.size()).starts_with("::");
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80) and its code
// point, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Hex digits of a value below 0x100, at least two when `pad`.
void append_hex(std::string& out, unsigned value, bool pad) {
  constexpr char digits[] = "0123456789abcdef";
  if (pad || value >= 0x10) out.push_back(digits[value >> 4]);
  out.push_back(digits[value & 0xf]);
}

// Writes text with control characters escaped; in quoted mode also escapes '"' and '\'.
void append_escaped(std::string& out, std::string_view text, bool quoted_mode) {
  std::size_t run = 0;  // start of the stretch not yet copied
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f && !(quoted_mode && (b == '"' || b == '\\'))) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      char32_t cp;
      const std::size_t n = utf8_sequence(text, i, cp);
      if (n != 0 && cp >= 0xa0) {
        i += n;
        continue;
      }
      flush(i);
      if (n == 0) {
        out += kReplacement;
        i += 1;
      } else {
        out += "\\u{";
        append_hex(out, static_cast<unsigned>(cp), false);
        out.push_back('}');
        i += n;
      }
      run = i;
      continue;
    }
    flush(i);
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += "\\x";
        append_hex(out, b, true);
        break;
    }
    ++i;
    run = i;
  }
  flush(text.size());
}

void put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds cut.
void append_time(std::string& out, Clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char text[] = "0000-00-00T00:00:00.000Z";
  put_digits(text, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  put_digits(text + 5, static_cast<unsigned>(ymd.month()), 2);
  put_digits(text + 8, static_cast<unsigned>(ymd.day()), 2);
  put_digits(text + 11, static_cast<unsigned>(hms.hours().count()), 2);
  put_digits(text + 14, static_cast<unsigned>(hms.minutes().count()), 2);
  put_digits(text + 17, static_cast<unsigned>(hms.seconds().count()), 2);
  put_digits(text + 20, static_cast<unsigned>(hms.subseconds().count()), 3);
  out.append(text, sizeof text - 1);
}

std::string date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void report(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Writes all of data to fd; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------------------------
// The daily rolling file. Built on the installing thread, then used by the writer
// thread only.
class RollingFile {
 public:
  explicit RollingFile(const Config& config)
      : dir_(config.dir),
        prefix_(config.prefix),
        suffix_(config.suffix),
        max_files_(config.max_files),
        clock_(config.file_clock) {
    day_ = today();
    std::error_code ec;
    fd_ = open_file(day_, path_, ec);
    if (fd_ < 0)
      throw std::runtime_error("failed to build rolling file appender: failed to create initial log file " +
                               path_.string() + ": " + ec.message());
  }
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
  ~RollingFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes the lines, each into the file of the UTC date at the moment it is written.
  void write(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      const auto day = today();
      if (day != day_) {
        flush();
        rotate(day);
      }
      buffer_ += line;
      if (buffer_.size() >= 64 * 1024) flush();
    }
    flush();
  }

 private:
  std::chrono::sys_days today() const {
    return std::chrono::floor<std::chrono::days>(clock_ ? clock_() : Clock::now());
  }

  std::string file_name(std::chrono::sys_days day) const {
    std::string name = prefix_;
    if (!name.empty()) name += '.';
    name += date_text(day);
    if (!suffix_.empty()) name += '.' + suffix_;
    return name;
  }

  void rotate(std::chrono::sys_days day) {
    // One attempt per day: a failed opening keeps the previous file until the next.
    day_ = day;
    std::filesystem::path path;
    std::error_code ec;
    const int fd = open_file(day, path, ec);
    if (fd < 0) {
      report("Couldn't create writer for logs: " + path.string() + ": " + ec.message());
      return;
    }
    ::close(fd_);
    fd_ = fd;
    path_ = std::move(path);
    write_error_reported_ = false;
  }

  void flush() {
    if (buffer_.empty()) return;
    if (!write_all(fd_, buffer_) && !write_error_reported_) {
      write_error_reported_ = true;
      report("Failed to write log file " + path_.string() + ": " + std::system_category().message(errno));
    }
    buffer_.clear();
  }

  // Prunes old files, then opens (appending, creating) the file of the day, creating
  // the folder again when it has gone.
  int open_file(std::chrono::sys_days day, std::filesystem::path& path, std::error_code& ec) {
    prune();
    path = dir_ / file_name(day);
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && !path.parent_path().empty()) {
      std::error_code dir_ec;
      std::filesystem::create_directories(path.parent_path(), dir_ec);
      if (dir_ec) {
        ec = dir_ec;
        return -1;
      }
      fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0) ec = std::error_code(errno, std::system_category());
    return fd;
  }

  struct Candidate {
    std::filesystem::path path;
    std::string name;
    std::int64_t created_ns;
  };

  // Keeps max_files - 1 of the folder's log files (the newest by creation time), so
  // that with the file about to be opened there are at most max_files.
  void prune() {
    if (max_files_ == 0) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) {
      report("Error reading the log directory/files: " + ec.message());
      return;
    }
    std::vector<Candidate> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) {
        report("Error reading the log directory/files: " + ec.message());
        return;
      }
      std::string name = it->path().filename().string();
      if (!valid_utf8(name) || !name.starts_with(prefix_) || !name.ends_with(suffix_)) continue;
      struct statx st {};
      if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME,
                  &st) != 0)
        continue;
      if (!S_ISREG(st.stx_mode)) continue;
      const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
      files.push_back({it->path(), std::move(name), t.tv_sec * 1'000'000'000LL + t.tv_nsec});
    }
    if (files.size() < max_files_) return;
    // Newest first; equal times fall back to the name, whose date orders them.
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
      if (a.created_ns != b.created_ns) return a.created_ns > b.created_ns;
      return a.name > b.name;
    });
    for (std::size_t i = max_files_ - 1; i < files.size(); ++i) {
      std::error_code rm_ec;
      std::filesystem::remove(files[i].path, rm_ec);
      if (rm_ec) report("Failed to remove old log file " + files[i].path.string() + ": " + rm_ec.message());
    }
  }

  std::filesystem::path dir_;
  std::string prefix_;
  std::string suffix_;
  std::size_t max_files_;
  std::function<Clock::time_point()> clock_;
  std::chrono::sys_days day_{};
  std::filesystem::path path_;
  int fd_ = -1;
  bool write_error_reported_ = false;
  std::string buffer_;
};

// ---------------------------------------------------------------------------------
// The bounded queue in front of one writer thread. The thread keeps the state alive,
// so a guard that gives up waiting can leave it to finish on its own.
class Writer {
 public:
  Writer(std::unique_ptr<RollingFile> file, std::size_t capacity) : state_(std::make_shared<State>()) {
    assert(capacity > 0);
    state_->capacity = capacity;
    state_->file = std::move(file);
    thread_ = std::thread(&Writer::run, state_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { stop(std::chrono::seconds(1)); }

  // Queues a line; false (and the line dropped) when the queue is full.
  bool push(std::string&& line) {
    bool wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->lines.size() + state_->in_flight >= state_->capacity) return false;
      state_->lines.push_back(std::move(line));
      wake = state_->writer_waiting;
    }
    if (wake) state_->wake.notify_one();
    return true;
  }

  // Asks the thread to write out the queued lines and end; waits at most `limit`.
  void stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_one();
    if (state_->done.wait_for(lock, limit, [&] { return state_->finished; })) {
      lock.unlock();
      thread_.join();
    } else {
      lock.unlock();
      thread_.detach();
    }
  }

 private:
  struct State {
    std::mutex mu;                 // guards lines, in_flight, stopping, writer_waiting and finished
    std::condition_variable wake;  // the writer thread waits here for lines or the stop
    std::condition_variable done;  // stop() waits here for finished
    std::vector<std::string> lines;
    std::size_t in_flight = 0;  // lines taken by the writer and not yet written
    std::size_t capacity = 0;
    bool stopping = false;
    bool writer_waiting = false;
    bool finished = false;
    std::unique_ptr<RollingFile> file;  // touched by the writer thread only
  };

  static void run(std::shared_ptr<State> state) {
    std::vector<std::string> batch;
    std::unique_lock lock(state->mu);
    for (;;) {
      while (state->lines.empty() && !state->stopping) {
        state->writer_waiting = true;
        state->wake.wait(lock);
        state->writer_waiting = false;
      }
      if (state->lines.empty()) break;
      batch.swap(state->lines);
      state->in_flight = batch.size();
      lock.unlock();
      state->file->write(batch);
      batch.clear();
      lock.lock();
      state->in_flight = 0;
    }
    lock.unlock();
    state->file.reset();
    lock.lock();
    state->finished = true;
    state->done.notify_all();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct Logger {
  Filter filter;
  bool to_stdout;
  bool styled;
  std::unique_ptr<Writer> writer;
};

using ObserverList = std::vector<std::pair<int, Observer>>;

struct Global {
  std::shared_mutex mu;  // guards logger and uninstalled_filter
  std::shared_ptr<Logger> logger;
  Filter uninstalled_filter = Filter::default_info();

  std::mutex observers_mu;  // guards observers and next_observer_id
  std::shared_ptr<const ObserverList> observers = std::make_shared<ObserverList>();
  // Held shared while observers run: remove_observer takes it once, after the list without the
  // observer is in place, so no call of a removed observer outlives its removal.
  std::shared_mutex observers_running;
  int next_observer_id = 1;
  std::atomic<bool> has_observers{false};

  std::atomic<std::uint64_t> dropped{0};
};

// Never destroyed: threads may still log while the process exits.
Global& global() {
  static Global* g = new Global;
  return *g;
}

class Guard final : public WriterGuard {
 public:
  explicit Guard(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  ~Guard() override {
    Global& g = global();
    {
      std::unique_lock lock(g.mu);
      if (g.logger == logger_) g.logger.reset();
    }
    logger_->writer->stop(std::chrono::seconds(1));
  }

 private:
  std::shared_ptr<Logger> logger_;
};

void notify_observers(Level level, std::string_view target, std::string_view line) {
  Global& g = global();
  std::shared_lock running(g.observers_running);
  std::shared_ptr<const ObserverList> list;
  {
    std::lock_guard lock(g.observers_mu);
    list = g.observers;
  }
  for (const auto& [id, observer] : *list) observer(level, target, line);
}

}  // namespace

// ---------------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view piece = trim(directives.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      Directive d;
      const std::size_t eq = piece.find('=');
      std::optional<int> level;
      if (eq == std::string_view::npos) {
        level = parse_level(piece);
      } else {
        d.target = std::string(trim(piece.substr(0, eq)));
        if (!valid_target(d.target)) return std::nullopt;
        level = parse_level(trim(piece.substr(eq + 1)));
      }
      if (!level) return std::nullopt;
      d.level = *level;
      std::erase_if(filter.directives_, [&](const Directive& e) { return e.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::default_info() {
  Filter filter;
  filter.directives_.push_back(Directive{"", static_cast<int>(Level::Info)});
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target_matches(d.target, target)) return static_cast<int>(level) >= d.level;
  }
  return false;
}

Level Filter::max_level() const {
  int most = static_cast<int>(Level::Error);
  for (const Directive& d : directives_) most = std::min(most, d.level);
  return static_cast<Level>(most);
}

std::string_view component_tag(std::string_view target) {
  if (target == "frontend" || target.starts_with("frontend::")) return "[frontend]";
  if (target.starts_with("zarvo_backend")) return "[backend ]";
  if (target.starts_with("zarvo_desktop")) return "[desktop ]";
  return "[other   ]";
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string format_line(Clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool styled) {
  std::size_t size = 48 + target.size() + message.size();
  for (const Field& field : fields) size += field.name.size() + field.value.size() + (styled ? 24 : 4);
  std::string out;
  out.reserve(size);
  append_time(out, time);
  out.push_back(' ');
  out += component_tag(target);
  out.push_back(' ');
  out += kLevelNames[static_cast<int>(level)];
  out.push_back(' ');
  append_escaped(out, target, false);
  out += ": ";
  append_escaped(out, message, false);
  for (const Field& field : fields) {
    std::string_view name = field.name;
    if (name.starts_with("log.")) continue;
    if (name.starts_with("r#")) name.remove_prefix(2);
    out.push_back(' ');
    if (styled) out += kItalicOn;
    append_escaped(out, name, false);
    if (styled) {
      out += kItalicOff;
      out += kDimOn;
    }
    out.push_back('=');
    if (styled) out += kDimOff;
    if (field.style == FieldStyle::Quoted) {
      out.push_back('"');
      append_escaped(out, field.value, true);
      out.push_back('"');
    } else {
      append_escaped(out, field.value, false);
    }
  }
  out.push_back('\n');
  return out;
}

std::unique_ptr<WriterGuard> install(const Config& config) {
  Global& g = global();
  {
    std::shared_lock lock(g.mu);
    if (g.logger) throw std::runtime_error("a global default logger has already been set");
  }
  auto logger = std::make_shared<Logger>();
  logger->filter = config.filter;
  logger->to_stdout = config.to_stdout;
  logger->styled = config.stdout_styled;
  logger->writer = std::make_unique<Writer>(std::make_unique<RollingFile>(config),
                                            std::max<std::size_t>(1, config.queue_capacity));
  {
    std::unique_lock lock(g.mu);
    if (g.logger) throw std::runtime_error("a global default logger has already been set");
    g.logger = logger;
    g.dropped.store(0, std::memory_order_relaxed);
  }
  return std::make_unique<Guard>(std::move(logger));
}

std::uint64_t dropped_lines() {
  return global().dropped.load(std::memory_order_relaxed);
}

int add_observer(Observer observer) {
  Global& g = global();
  std::lock_guard lock(g.observers_mu);
  auto list = std::make_shared<ObserverList>(*g.observers);
  const int id = g.next_observer_id++;
  list->emplace_back(id, std::move(observer));
  g.observers = std::move(list);
  g.has_observers.store(true, std::memory_order_release);
  return id;
}

void remove_observer(int id) {
  Global& g = global();
  {
    std::lock_guard lock(g.observers_mu);
    auto list = std::make_shared<ObserverList>(*g.observers);
    std::erase_if(*list, [id](const auto& entry) { return entry.first == id; });
    g.has_observers.store(!list->empty(), std::memory_order_release);
    g.observers = std::move(list);
  }
  // Calls that took the old list end before the observer's owner may go.
  std::unique_lock wait_for_running(g.observers_running);
}

void set_uninstalled_filter(Filter filter) {
  Global& g = global();
  std::unique_lock lock(g.mu);
  g.uninstalled_filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  Global& g = global();
  std::shared_lock lock(g.mu);
  if (g.logger) return g.logger->filter.enabled(level, target);
  return g.has_observers.load(std::memory_order_acquire) && g.uninstalled_filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Global& g = global();
  std::shared_lock lock(g.mu);
  Logger* logger = g.logger.get();
  const bool observed = g.has_observers.load(std::memory_order_acquire);
  if (logger ? !logger->filter.enabled(level, target)
             : !(observed && g.uninstalled_filter.enabled(level, target)))
    return;

  const auto now = Clock::now();
  std::string line = format_line(now, level, target, message, fields, false);
  if (logger) {
    if (logger->to_stdout) {
      // One write per line, so lines of different threads never mix; a closed
      // standard output is not our concern.
      if (logger->styled) {
        write_all(STDOUT_FILENO, format_line(now, level, target, message, fields, true));
      } else {
        write_all(STDOUT_FILENO, line);
      }
    }
    const bool queued =
        observed ? logger->writer->push(std::string(line)) : logger->writer->push(std::move(line));
    if (!queued) g.dropped.fetch_add(1, std::memory_order_relaxed);
  }
  if (observed) notify_observers(level, target, line);
}

}  // namespace platform::log
