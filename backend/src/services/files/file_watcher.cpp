#include "services/files/file_watcher.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "platform/channel.hpp"
#include "platform/file_watch.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::file_watcher {

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::file_watcher";
constexpr auto kDebounceWindow = std::chrono::milliseconds(500);

// Turns the debouncer's reports into notifications until the debouncer is gone. Only a
// location some connection subscribed goes on the channel: the entries of a watched folder
// that nobody asked for by name would otherwise fill the channel, and a burst in one
// client's folder would push another client's notice out.
void forward(platform::UnboundedReceiver<platform::file_watch::Report> reports, FileChangeSender sender,
             const std::function<bool(std::string_view)>& subscribed) {
  while (auto report = reports.receive()) {
    if (!report->error.empty()) {
      platform::log::warn(kTarget, "[fs-watch] error: {}", report->error);
      continue;
    }
    // A send without receivers drops the notification; nobody is listening.
    for (const auto& path : report->paths)
      if (subscribed(path))
        sender.send(FileChangeNotification{platform::text::from_utf8_lossy(path), "modify"});
  }
}

}  // namespace

struct FileWatcher::Bridge {
  std::thread thread;
  ~Bridge() {
    if (thread.joinable()) thread.join();
  }
};

std::string path_key(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out = "/";
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::variant<std::shared_ptr<FileWatcher>, std::string> FileWatcher::create(FileChangeSender sender) {
  auto [reports_tx, reports_rx] = platform::unbounded_channel<platform::file_watch::Report>();
  std::shared_ptr<FileWatcher> watcher(new FileWatcher());
  try {
    watcher->debouncer_ = std::make_unique<platform::file_watch::Debouncer>(
        kDebounceWindow, [tx = std::move(reports_tx)](platform::file_watch::Report report) mutable {
          // Closed only while the watcher is being destroyed.
          tx.send(std::move(report));
        });
  } catch (const platform::file_watch::Failure& e) {
    return std::string("Failed to create file watcher: ") + e.what();
  }
  watcher->bridge_ = std::make_unique<Bridge>();
  // The watcher outlives the thread: its destructor joins it.
  watcher->bridge_->thread =
      std::thread(forward, std::move(reports_rx), std::move(sender),
                  [raw = watcher.get()](std::string_view path) { return raw->is_subscribed(path); });
  return watcher;
}

FileWatcher::~FileWatcher() {
  // The debouncer's thread ends first; dropping its handler closes the reports, which ends
  // the forwarding thread.
  debouncer_.reset();
  bridge_.reset();
}

std::variant<std::size_t, std::string> FileWatcher::subscribe(std::string_view location) {
  const std::string key = path_key(location);
  std::lock_guard refs_lock(refs_mutex_);
  auto& count = refs_[key];
  if (count > 0) return ++count;
  std::lock_guard debouncer_lock(debouncer_mutex_);
  try {
    debouncer_->watch(key);
  } catch (const platform::file_watch::Failure& e) {
    refs_.erase(key);
    return "watch(" + std::string(location) + "): " + e.what();
  }
  count = 1;
  return count;
}

std::size_t FileWatcher::unsubscribe(std::string_view location) {
  const std::string key = path_key(location);
  std::lock_guard refs_lock(refs_mutex_);
  auto it = refs_.find(key);
  if (it == refs_.end()) return 0;
  if (it->second >= 2) return --it->second;
  refs_.erase(it);
  std::lock_guard debouncer_lock(debouncer_mutex_);
  try {
    debouncer_->unwatch(key);
  } catch (const platform::file_watch::Failure& e) {
    platform::log::debug(kTarget, "[fs-watch] unwatch({}): {}", std::string(location), e.what());
  }
  return 0;
}

bool FileWatcher::is_subscribed(std::string_view location) {
  const std::string key = path_key(location);
  std::lock_guard refs_lock(refs_mutex_);
  auto it = refs_.find(key);
  return it != refs_.end() && it->second > 0;
}

int FileWatcher::descriptor() const {
  return debouncer_->descriptor();
}

}  // namespace zarvo_backend::services::file_watcher
