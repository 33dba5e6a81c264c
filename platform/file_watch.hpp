#pragma once
// A debounced, non-recursive file watcher over Linux inotify. One thread waits on the
// inotify descriptor and a stop descriptor, coalesces raw events per location and hands
// them over in batches at ticks:
// - the first raw event after a quiet period sets a tick `window` later (later events do
//   not move it);
// - at a tick, a location whose last event lies `window` or more in the past is reported
//   once and forgotten; one first seen `window` or more ago but still changing is reported
//   and kept (reported again only when it changed after that report);
// - while locations are pending, the next tick follows `window` later.
// A watched file is reported under its own location; for a watched folder each direct
// entry that changes is reported under the entry's location (deeper changes are not seen),
// and the folder itself under its own. A file replaced by a rename (an editor's save) stays
// watched: the watch follows the new file at the same location. A location that vanished
// is watched again once something appears there.
//
//   platform::file_watch::Debouncer watcher(500ms, [](platform::file_watch::Report r) { ... });
//   watcher.watch("/home/me/notes/plan.md");   // throws Failure with the system's error text
//   watcher.unwatch("/home/me/notes/plan.md");
//
// The handler runs on the watcher's thread, one report at a time; it must not call back
// into the watcher. Destroying the watcher stops the thread; no report follows.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::file_watch {

// A batch of changed locations (absolute paths as watched), or an error of the watcher
// (`error` non-empty, `paths` empty).
struct Report {
  std::vector<std::string> paths;
  std::string error;
};

using Handler = std::function<void(Report)>;

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Debouncer {
 public:
  // Throws Failure when inotify or the thread cannot be set up.
  Debouncer(std::chrono::milliseconds window, Handler handler);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Starts watching `path` (a file or a folder, absolute and canonical: reached from "/"
  // without following a link, so a link on the way or in its place fails with ELOOP).
  // Watching a watched location again changes nothing. Throws Failure with the system's error
  // text when the location cannot be watched.
  void watch(std::string_view path);
  // Stops watching `path`; a location that is not watched is no failure. Throws Failure
  // when the system refuses to drop the watch.
  void unwatch(std::string_view path);

  // The inotify descriptor, for tests that count the kernel's watches.
  int descriptor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::file_watch
