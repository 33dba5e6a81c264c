#pragma once
// The registry of the outside sources a user registered: the user's API connectors, then the
// user's MCP servers, each as one uniform entry. A view over their tables, read-only.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_config/mcp_server.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::connector_registry_service {

// One entry; `url`, `transport`, `parameters` and `target_entity_type_id` are written only when
// present.
struct RegistryConnector {
  platform::Uuid connector_id;
  std::string kind;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  std::optional<std::string> url;
  std::optional<std::string> transport;
  std::optional<boost::json::value> parameters;
  std::optional<platform::Uuid> target_entity_type_id;

  // Enabled exactly when the status is "enabled"; no target for the nil UUID.
  static RegistryConnector from_api(models::api_connector::ApiConnector connector);
  static RegistryConnector from_mcp(models::mcp_server::McpServer server);
};
BOOST_DESCRIBE_STRUCT(RegistryConnector, (),
                      (connector_id, kind, name, description, enabled, url, transport, parameters,
                       target_entity_type_id))
ZARVO_JSON_RECORD(RegistryConnector)

// API connectors (newest first) unless `kind` is "mcp", then MCP servers (newest first) unless it
// is "api"; any other kind gives the empty list. Throws AppError (database).
std::vector<RegistryConnector> list_registry(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const std::optional<std::string>& kind);

}  // namespace zarvo_backend::services::connector_registry_service
