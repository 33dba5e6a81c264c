#pragma once
// The one process-wide watcher behind live file refresh. Locations are watched
// non-recursively (a file, or a folder's direct entries) from their first subscriber to
// their last: references are counted per location, so any number of WebSocket
// connections share one kernel watch. Changes, debounced over 500 ms, go out as
// FileChangeNotification values on the file-change broadcast channel of AppState, for
// subscribed locations only (a folder's other entries are dropped before the channel).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/broadcast.hpp"

namespace platform::file_watch {
class Debouncer;
}

namespace zarvo_backend {

// A changed location (lossy UTF-8 text of the path the watcher reported) and the kind of
// change, always "modify".
struct FileChangeNotification {
  std::string path;
  std::string kind;
};

using FileChangeSender = platform::BroadcastSender<FileChangeNotification>;
using FileChangeReceiver = platform::BroadcastReceiver<FileChangeNotification>;

// Capacity of the file-change channel: a receiver further behind loses the oldest.
inline constexpr std::size_t kFileChangeCapacity = 256;

}  // namespace zarvo_backend

namespace zarvo_backend::services::file_watcher {

// A location as a key: repeated separators, "." components and a trailing separator make
// no difference; letter case does.
std::string path_key(std::string_view path);

class FileWatcher {
 public:
  // A watcher sending on `sender`; nothing watched yet. Fails with "Failed to create file
  // watcher: " and the reason.
  static std::variant<std::shared_ptr<FileWatcher>, std::string> create(FileChangeSender sender);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // One more reference to `location`; the first starts the kernel watch. The new count, or
  // "watch(<location>): <reason>" when the location cannot be watched (no reference is
  // kept then, and the next subscribe tries again).
  std::variant<std::size_t, std::string> subscribe(std::string_view location);
  // One reference less; the last stops the watch (a failure to stop is logged). The
  // remaining count, 0 for a location without references.
  std::size_t unsubscribe(std::string_view location);

  // True while `location` holds a reference: only such locations go on the channel.
  bool is_subscribed(std::string_view location);

  // The kernel descriptor of the watches, for tests.
  int descriptor() const;

 private:
  FileWatcher() = default;
  struct Bridge;

  // Lock order: refs_mutex_ before debouncer_mutex_.
  std::mutex refs_mutex_;  // guards refs_
  std::unordered_map<std::string, std::size_t> refs_;
  std::mutex debouncer_mutex_;  // guards calls into debouncer_
  std::unique_ptr<platform::file_watch::Debouncer> debouncer_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace zarvo_backend::services::file_watcher
