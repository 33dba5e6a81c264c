#pragma once
// The named database connections of the backend and the tenant map, and the choice of
// a request's pool.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/org_role.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace platform::http {
struct Request;
struct Response;
}  // namespace platform::http

namespace zarvo_backend::connection_registry {

struct ConnectionEntry {
  std::string id;
  std::string name;
  std::shared_ptr<platform::pg::Pool> pool;
  std::optional<platform::Uuid> org_user_id;
  std::optional<auth::OrgRole> org_role;
};

struct ConnectionInfo {
  std::string id;
  std::string name;
};

// The connection chosen for a request (a request extension).
struct ResolvedConnection {
  std::string connection_id;
  std::shared_ptr<platform::pg::Pool> pool;
  std::optional<platform::Uuid> org_user_id;
  std::optional<auth::OrgRole> org_role;
};

// The tenant a request named (a request extension).
struct TenantContext {
  std::string tenant;
  platform::Uuid org_user_id;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::string default_id);

  // Only while the start-up still owns the registry.
  void add(ConnectionEntry entry);

  const ConnectionEntry* get(std::string_view id) const;
  std::shared_ptr<platform::pg::Pool> default_pool() const;
  std::optional<ConnectionEntry> get_tenant(std::string_view name) const;
  // Sorted by id, byte order.
  std::vector<ConnectionInfo> list() const;
  const std::string& default_id() const { return default_id_; }

 private:
  std::string default_id_;
  std::unordered_map<std::string, ConnectionEntry> entries_;
  mutable std::shared_mutex tenants_mutex_;  // guards tenants_
  std::unordered_map<std::string, ConnectionEntry> tenants_;
};

// The request's pool: its ResolvedConnection's, else the default connection's.
// Throws AppError Internal "No database connection available".
std::shared_ptr<platform::pg::Pool> db_pool(const platform::http::Request& request,
                                            const ConnectionRegistry& connections);

// GET /api/connections: {"connections":[{"id","name"}...],"default":"<default id>"}.
platform::http::Response list_connections(const ConnectionRegistry& registry);

}  // namespace zarvo_backend::connection_registry
