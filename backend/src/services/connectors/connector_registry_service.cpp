/*
 * Merges two differently shaped connector records into one list of uniform entries. list_registry
 * asks each source service for the user's records and passes every one through the matching
 * converter, which takes its record by value and moves the strings out of it. No state is kept and
 * no table is queried here, so the order within each half is whatever the source service returned.
 */
#include "services/connectors/connector_registry_service.hpp"

#include "platform/json_record.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/mcp/mcp_server_service.hpp"

namespace zarvo_backend::services::connector_registry_service {

ZARVO_JSON_RECORD_IMPL(RegistryConnector,
                       .skip_if_none = {"url", "transport", "parameters", "target_entity_type_id"})

RegistryConnector RegistryConnector::from_api(models::api_connector::ApiConnector connector) {
  RegistryConnector entry;
  entry.connector_id = connector.connector_id;
  entry.kind = "api";
  entry.name = std::move(connector.name);
  entry.description = std::move(connector.description);
  entry.enabled = connector.status == "enabled";
  entry.url = std::move(connector.url);
  entry.parameters = std::move(connector.parameters);
  // The record marks a missing target with the nil UUID, while an entry marks it with an empty
  // optional. Copying the nil value over would defeat skip_if_none and write an all-zero id into
  // the JSON.
  if (!connector.target_entity_type_id.is_nil())
    entry.target_entity_type_id = connector.target_entity_type_id;
  return entry;
}

RegistryConnector RegistryConnector::from_mcp(models::mcp_server::McpServer server) {
  RegistryConnector entry;
  entry.connector_id = server.mcp_server_id;
  entry.kind = "mcp";
  entry.name = std::move(server.name);
  entry.description = std::move(server.description);
  entry.enabled = server.enabled;
  entry.url = std::move(server.url);
  entry.transport = std::move(server.transport);
  return entry;
}

std::vector<RegistryConnector> list_registry(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const std::optional<std::string>& kind) {
  std::vector<RegistryConnector> out;
  // The comparison is case-sensitive, so "API" counts as unknown just as "browser" does. Such a
  // kind returns before either service is called: an empty list, not an error.
  if (kind && *kind != "api" && *kind != "mcp") return out;
  if (!kind || *kind == "api")
    for (auto& c : api_connector_service::list_connectors(pool, user_id))
      out.push_back(RegistryConnector::from_api(std::move(c)));
  if (!kind || *kind == "mcp")
    for (auto& s : mcp_server_service::list_mcp_servers(pool, user_id))
      out.push_back(RegistryConnector::from_mcp(std::move(s)));
  return out;
}

}  // namespace zarvo_backend::services::connector_registry_service
