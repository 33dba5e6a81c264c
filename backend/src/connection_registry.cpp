/*
 * Holds the named database connections and decides which pool a request works with. Connections
 * are read without a lock, so they have to be complete before threads share the registry, whereas
 * tenant lookups take a shared lock. A pool already attached to the request takes precedence over
 * the default connection's.
 */
#include "connection_registry.hpp"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "error.hpp"
#include "platform/http.hpp"

namespace zarvo_backend::connection_registry {

ConnectionRegistry::ConnectionRegistry(std::string default_id) : default_id_(std::move(default_id)) {}

void ConnectionRegistry::add(ConnectionEntry entry) {
  // The id is copied out first because the entry itself is moved in the next call. Adding an id a
  // second time replaces the earlier entry.
  std::string id = entry.id;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

const ConnectionEntry* ConnectionRegistry::get(std::string_view id) const {
  auto it = entries_.find(std::string(id));
  // The pointer leads into the map and survives rehashing, but adding the same id again overwrites
  // the entry behind it.
  return it == entries_.end() ? nullptr : &it->second;
}

std::shared_ptr<platform::pg::Pool> ConnectionRegistry::default_pool() const {
  const ConnectionEntry* entry = get(default_id_);
  return entry ? entry->pool : nullptr;
}

std::optional<ConnectionEntry> ConnectionRegistry::get_tenant(std::string_view name) const {
  std::shared_lock lock(tenants_mutex_);
  auto it = tenants_.find(std::string(name));
  if (it == tenants_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps no reference into the map after the lock is released.
  return it->second;
}

std::vector<ConnectionInfo> ConnectionRegistry::list() const {
  std::vector<ConnectionInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back({entry.id, entry.name});
  // The hash map has no fixed order; sorting makes the answer repeatable. Byte order puts "Z"
  // before "a".
  std::stable_sort(out.begin(), out.end(),
                   [](const ConnectionInfo& a, const ConnectionInfo& b) { return a.id < b.id; });
  return out;
}

std::shared_ptr<platform::pg::Pool> db_pool(const platform::http::Request& request,
                                            const ConnectionRegistry& connections) {
  if (const auto* resolved = request.extension<ResolvedConnection>()) return resolved->pool;
  if (auto pool = connections.default_pool()) return pool;
  throw error::AppError::internal("No database connection available");
}

platform::http::Response list_connections(const ConnectionRegistry& registry) {
  boost::json::array connections;
  for (const auto& info : registry.list()) {
    boost::json::object o;
    o["id"] = info.id;
    o["name"] = info.name;
    connections.push_back(std::move(o));
  }
  boost::json::object body;
  body["connections"] = std::move(connections);
  body["default"] = registry.default_id();
  return platform::http::Response::json(200, boost::json::serialize(body));
}

}  // namespace zarvo_backend::connection_registry
