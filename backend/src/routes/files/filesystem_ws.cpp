// The connection loop of the file-change WebSocket (GET /api/filesystem/ws). Server frames:
// "subscribed", "change", "error", and "resync" (with "lost", the number of notices this
// connection missed) when it fell behind the file-change channel: the client reads every
// location it watches again.
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json.hpp>

#include "models/filesystem.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "routes/files/filesystem.hpp"

namespace zarvo_backend::routes::filesystem {

namespace http = platform::http;
namespace m = models::filesystem;
namespace bj = boost::json;
using services::file_watcher::FileWatcher;
using services::file_watcher::path_key;

namespace {

constexpr std::string_view kWsTarget = "zarvo_backend::routes::filesystem";
// How long one wait for a client frame lasts before the change queue is looked at again.
constexpr auto kFramePoll = std::chrono::milliseconds(50);

std::string frame(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  bj::object out;
  for (const auto& [key, value] : members) out[key] = value;
  return bj::serialize(out);
}

// {"type":"resync","lost":n}: notices were lost; every subscribed location may have
// changed and is to be read again.
std::string resync_frame(std::uint64_t lost) {
  bj::object out;
  out["type"] = "resync";
  out["lost"] = lost;
  return bj::serialize(out);
}

void send_error(http::WebSocket& ws, const std::string& message) {
  ws.send_text(frame({{"type", "error"}, {"message", message}}));
}

// The location of a path as the client sent it ("." and ".." resolved as text, below a
// root's canonical location when named below the root as configured), looked at from "/"
// without following a link, or the reason it has none: a link on the way or as the last name
// is refused, so a watch never follows one out of the roots.
struct Resolved {
  std::optional<std::string> path;
  std::string error;
};

Resolved resolve_for_ws(const std::string& requested, const std::vector<std::string>& roots) {
  namespace safe = platform::safe_files;
  if (requested.find('\0') != std::string::npos)
    return {std::nullopt, "file name contained an unexpected NUL byte"};
  const auto lexical = safe::lexical_path(requested);
  if (!lexical) return {std::nullopt, safe::os_error_text(ENOENT)};
  auto location = platform::path_scope::below_canonical_root(*lexical, roots);
  try {
    const auto st = safe::stat_path(location);
    if (!st) return {std::nullopt, safe::os_error_text(ENOENT)};
    if (st->is_link) return {std::nullopt, safe::os_error_text(ELOOP)};
  } catch (const safe::Failure& e) {
    return {std::nullopt, e.what()};
  }
  return {std::move(location), {}};
}

// The subscriptions of one connection: canonical locations by their key. Each holds one
// reference of the watcher, given back when the connection ends, however it ends.
class Subscriptions {
 public:
  explicit Subscriptions(FileWatcher& watcher) : watcher_(watcher) {}
  ~Subscriptions() {
    for (const auto& [key, location] : locations_) watcher_.unsubscribe(location);
  }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  bool contains(std::string_view location) const { return locations_.contains(path_key(location)); }

  void subscribe(http::WebSocket& ws, const m::FsSubscribeMessage& message) {
    std::vector<std::string> roots;
    for (const auto& r : message.roots)
      if (!r.empty()) roots.push_back(r);
    if (roots.empty()) return send_error(ws, "No filesystem roots provided.");
    auto resolved = resolve_for_ws(message.path, roots);
    if (!resolved.path)
      return send_error(
          ws, "Cannot access " + platform::text::from_utf8_lossy(message.path) + ": " + resolved.error);
    const std::string& canonical = *resolved.path;
    const std::string shown = platform::text::from_utf8_lossy(canonical);
    if (!platform::path_scope::path_under_any_root(canonical, roots))
      return send_error(ws, "Path outside allowed roots: " + shown);
    auto [it, fresh] = locations_.try_emplace(path_key(canonical), canonical);
    if (auto sent = platform::safe_files::lexical_path(message.path))
      named_[path_key(*sent)] = path_key(canonical);
    if (!fresh) return;
    auto outcome = watcher_.subscribe(canonical);
    if (auto* failure = std::get_if<std::string>(&outcome)) {
      std::erase_if(named_, [&](const auto& entry) { return entry.second == it->first; });
      locations_.erase(it);
      return send_error(ws, "Watch failed: " + *failure);
    }
    ws.send_text(frame({{"type", "subscribed"}, {"path", shown}}));
  }

  // The location as the subscription named it ("." and ".." resolved as text), then the text
  // as sent; at most one subscription goes. Nothing is looked at on disk: the location may be
  // gone already.
  void unsubscribe(const m::FsUnsubscribeMessage& message) {
    const auto sent = platform::safe_files::lexical_path(message.path);
    std::vector<std::string> keys;
    if (sent) {
      if (auto named = named_.find(path_key(*sent)); named != named_.end()) keys.push_back(named->second);
      keys.push_back(path_key(*sent));
    }
    keys.push_back(path_key(message.path));
    for (const auto& key : keys) {
      auto it = locations_.find(key);
      if (it == locations_.end()) continue;
      watcher_.unsubscribe(it->second);
      std::erase_if(named_, [&](const auto& entry) { return entry.second == it->first; });
      locations_.erase(it);
      return;
    }
  }

 private:
  FileWatcher& watcher_;
  std::unordered_map<std::string, std::string> locations_;
  // The key of each location by the key of the path a subscription sent for it.
  std::unordered_map<std::string, std::string> named_;
};

void handle_client_text(http::WebSocket& ws, Subscriptions& subscriptions, const std::string& text) {
  try {
    const bj::value value = platform::json::parse_value(text);
    const auto* object = value.if_object();
    if (!object)
      throw platform::json::ReadError("invalid type: expected internally tagged enum ClientMessage", "");
    const auto* type = object->if_contains("type");
    if (!type) throw platform::json::ReadError("missing field `type`", "");
    const auto* tag = type->if_string();
    if (tag && *tag == "subscribe")
      return subscriptions.subscribe(ws, platform::json::read<m::FsSubscribeMessage>(value));
    if (tag && *tag == "unsubscribe")
      return subscriptions.unsubscribe(platform::json::read<m::FsUnsubscribeMessage>(value));
    const std::string shown = tag ? std::string(*tag) : bj::serialize(*type);
    throw platform::json::ReadError("unknown variant `" + shown + "`, expected `subscribe` or `unsubscribe`",
                                    "");
  } catch (const platform::json::ParseError& e) {
    send_error(ws, std::string("Bad message: ") + e.what());
  } catch (const platform::json::ReadError& e) {
    send_error(ws, std::string("Bad message: ") + e.what());
  }
}

}  // namespace

void handle_fs_ws(http::WebSocket& ws, FileWatcher& watcher, const FileChangeSender& changes) {
  auto receiver = changes.subscribe();
  platform::log::debug(kWsTarget, "[fs-ws] client connected");
  {
    Subscriptions subscriptions(watcher);
    bool open = true;
    while (open) {
      // Every change waiting, then one wait for a client frame.
      for (;;) {
        auto next = receiver.try_receive();
        if (next.lagged) {
          // Notices were lost, and any could have named one of this client's locations: it
          // is told to read them again rather than left believing nothing changed.
          platform::log::warn(kWsTarget, "[fs-ws] lagged by {} events", next.lagged);
          if (!ws.send_text(resync_frame(next.lagged))) open = false;
          if (open) continue;
          break;
        }
        if (next.item) {
          if (subscriptions.contains(next.item->path) &&
              !ws.send_text(
                  frame({{"type", "change"}, {"path", next.item->path}, {"kind", next.item->kind}})))
            open = false;
          if (open) continue;
        }
        if (next.closed) open = false;
        break;
      }
      if (!open) break;
      http::WebSocket::Message message;
      const auto wait = ws.receive_for(kFramePoll, message);
      if (wait == http::WebSocket::Wait::Closed) break;
      if (wait == http::WebSocket::Wait::Message && !message.binary)
        handle_client_text(ws, subscriptions, message.data);
    }
  }
  platform::log::debug(kWsTarget, "[fs-ws] client disconnected");
}

}  // namespace zarvo_backend::routes::filesystem
