#include "platform/file_watch.hpp"

#include "platform/safe_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform::file_watch {

namespace {

using Clock = std::chrono::steady_clock;

// Changes of the watched object itself and, for a folder, of its direct entries. A link is
// never watched (add_watch refuses it).
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Events after which the watched location may hold another object than the one watched.
constexpr std::uint32_t kSelfChange = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
// How often locations that vanished are looked for again.
constexpr auto kVanishedRetry = std::chrono::seconds(1);

std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// What stands at `path`, looked at from "/" without following a link on the way (the last name
// as itself); none when nothing is there or the path runs through a link.
std::optional<Identity> identity_of(const std::string& path) {
  try {
    const auto st = safe_files::stat_path(path);
    if (!st) return std::nullopt;
    return Identity{st->dev, st->ino};
  } catch (const safe_files::Failure&) {
    return std::nullopt;
  }
}

// The kernel watch of `path`, reached from "/" without following a link: its folder opened as
// safe_files opens it, the location itself as an O_PATH descriptor that the watch is added
// through (/proc/self/fd), so a folder on the way swapped for a link since it was checked is
// refused (ELOOP), and so is a link in the location's own place. -1 with errno set.
int add_watch(int inotify_fd, const std::string& path, std::uint32_t mask) {
  int fd = -1;
  try {
    const auto parent = safe_files::split_parent(path);
    if (!parent) {
      fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
      const auto dir = safe_files::open_dir(parent->first);
      fd = ::openat(dir.fd(), parent->second.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
  } catch (const safe_files::Failure& e) {
    errno = e.code();
    return -1;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    const int code = S_ISLNK(st.st_mode) ? ELOOP : errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(inotify_fd, through.c_str(), mask);
  const int code = errno;
  ::close(fd);
  errno = code;
  return wd;
}

}  // namespace

struct Debouncer::Impl {
  struct Watched {
    int wd = -1;  // -1: the location vanished and is looked for again
    Identity identity;
  };
  struct Pending {
    Clock::time_point first;
    Clock::time_point last;
    bool changed = true;  // changed since it was last reported
  };

  std::chrono::milliseconds window;
  Handler handler;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::mutex mutex;  // guards watched, by_wd, pending, tick and errors
  std::unordered_map<std::string, Watched> watched;
  std::unordered_map<int, std::vector<std::string>> by_wd;
  std::map<std::string, Pending> pending;
  std::optional<Clock::time_point> tick;
  std::vector<std::string> errors;
  Clock::time_point next_retry = Clock::now();
  std::thread thread;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds the kernel watch of `path` (lock held); false when the location cannot be watched.
  bool arm(const std::string& path, Watched& w, int* error) {
    int wd = add_watch(inotify_fd, path, kWatchMask);
    if (wd < 0) {
      if (error) *error = errno;
      w.wd = -1;
      return false;
    }
    w.wd = wd;
    w.identity = identity_of(path).value_or(Identity{});
    by_wd[wd].push_back(path);
    return true;
  }

  // Drops `path` from the kernel watch it shares (lock held); the watch goes with its last
  // location. False with `error` set when the kernel refused.
  bool disarm(const std::string& path, Watched& w, int* error) {
    if (w.wd < 0) return true;
    const int wd = std::exchange(w.wd, -1);
    auto it = by_wd.find(wd);
    if (it == by_wd.end()) return true;
    std::erase(it->second, path);
    if (!it->second.empty()) return true;
    by_wd.erase(it);
    // EINVAL: the kernel dropped the watch already (its object is gone).
    if (::inotify_rm_watch(inotify_fd, wd) != 0 && errno != EINVAL) {
      if (error) *error = errno;
      return false;
    }
    return true;
  }

  void mark(const std::string& location, Clock::time_point now) {
    auto [it, fresh] = pending.try_emplace(location, Pending{now, now, true});
    if (!fresh) {
      it->second.last = now;
      it->second.changed = true;
    }
    if (!tick) tick = now + window;
  }

  // After an event on the watched object itself: when another object (or none) now stands
  // at the location, the watch moves to it.
  void follow(const std::string& path, Clock::time_point now) {
    auto it = watched.find(path);
    if (it == watched.end()) return;
    auto current = identity_of(path);
    if (current && it->second.wd >= 0 && *current == it->second.identity) return;
    disarm(path, it->second, nullptr);
    if (current && arm(path, it->second, nullptr)) mark(path, now);
  }

  void handle(const inotify_event& ev, Clock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Which changes were lost is unknown: every watched location counts as changed, so
      // whoever watches one hears of it rather than of nothing.
      errors.push_back("inotify event queue overflowed: every watched location is reported as changed");
      for (const auto& [path, w] : watched) mark(path, now);
      return;
    }
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;
    const std::vector<std::string> paths = it->second;
    const bool on_entry = ev.len > 0 && ev.name[0] != '\0';
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the watch: its object went away.
      by_wd.erase(it);
      for (const auto& path : paths)
        if (auto w = watched.find(path); w != watched.end() && w->second.wd == ev.wd) w->second.wd = -1;
    }
    for (const auto& path : paths) {
      if (on_entry) {
        mark(path + "/" + ev.name, now);
        continue;
      }
      if (!(ev.mask & IN_IGNORED)) mark(path, now);
      if (ev.mask & kSelfChange) follow(path, now);
    }
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN) {
          std::lock_guard lock(mutex);
          errors.push_back("reading inotify events failed: " + errno_text(errno));
        }
        return;
      }
      if (n == 0) return;
      const auto now = Clock::now();
      std::lock_guard lock(mutex);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*ev, now);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  // The locations due at this tick (lock held).
  std::vector<std::string> due(Clock::time_point now) {
    std::vector<std::string> batch;
    for (auto it = pending.begin(); it != pending.end();) {
      Pending& p = it->second;
      if (!p.changed) {
        it = pending.erase(it);
      } else if (now - p.last >= window) {
        batch.push_back(it->first);
        it = pending.erase(it);
      } else if (now - p.first >= window) {
        batch.push_back(it->first);
        p.changed = false;
        ++it;
      } else {
        ++it;
      }
    }
    tick = pending.empty() ? std::nullopt : std::optional(now + window);
    return batch;
  }

  // Looks again for vanished locations (lock held).
  void retry_vanished(Clock::time_point now) {
    for (auto& [path, w] : watched) {
      if (w.wd >= 0 || !identity_of(path)) continue;
      if (arm(path, w, nullptr)) mark(path, now);
    }
  }

  int poll_timeout(Clock::time_point now) {
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> wake = tick;
    for (const auto& [path, w] : watched) {
      if (w.wd >= 0) continue;
      if (!wake || next_retry < *wake) wake = next_retry;
      break;
    }
    if (!wake) return -1;
    if (*wake <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(ms);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, poll_timeout(Clock::now()));
      if (ready < 0 && errno != EINTR) {
        handler(Report{{}, "polling inotify failed: " + errno_text(errno)});
        return;
      }
      if (fds[1].revents) return;
      if (ready > 0 && fds[0].revents) read_events();

      std::vector<std::string> batch;
      std::vector<std::string> failures;
      {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (now >= next_retry) {
          retry_vanished(now);
          next_retry = now + kVanishedRetry;
        }
        if (tick && now >= *tick) batch = due(now);
        failures.swap(errors);
      }
      for (auto& e : failures) handler(Report{{}, std::move(e)});
      if (!batch.empty()) handler(Report{std::move(batch), {}});
    }
  }
};

Debouncer::Debouncer(std::chrono::milliseconds window, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->window = window;
  impl_->handler = std::move(handler);
  impl_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotify_fd < 0) throw Failure("inotify_init1: " + errno_text(errno));
  impl_->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->stop_fd < 0) throw Failure("eventfd: " + errno_text(errno));
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error& e) {
    throw Failure(std::string("cannot start the watcher thread: ") + e.what());
  }
}

Debouncer::~Debouncer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Debouncer::watch(std::string_view path) {
  std::string p(path);
  std::lock_guard lock(impl_->mutex);
  if (impl_->watched.contains(p)) return;
  Impl::Watched w;
  int error = 0;
  if (!impl_->arm(p, w, &error)) throw Failure(errno_text(error));
  impl_->watched.emplace(std::move(p), w);
}

void Debouncer::unwatch(std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->watched.find(std::string(path));
  if (it == impl_->watched.end()) return;
  int error = 0;
  bool ok = impl_->disarm(it->first, it->second, &error);
  impl_->watched.erase(it);
  if (!ok) throw Failure(errno_text(error));
}

int Debouncer::descriptor() const {
  return impl_->inotify_fd;
}

}  // namespace platform::file_watch
