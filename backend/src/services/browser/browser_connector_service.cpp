#include "services/browser/browser_connector_service.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/browser/web_flow.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::browser_connector_service {

namespace pg = platform::pg;
using error::AppError;
using models::browser_connector::BrowserConnector;
using models::browser_connector::CreateBrowserConnectorRequest;
using platform::Uuid;

namespace {

template <class Fn>
auto on_database(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

pg::Param json_param(const boost::json::value& v) {
  return pg::jsonb(boost::json::serialize(v));
}

bool present(const std::optional<boost::json::value>& v) {
  return v && !v->is_null();
}

}  // namespace

BrowserConnector create_with_id(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id,
                                const CreateBrowserConnectorRequest& request) {
  // A flow that cannot be replayed, or a mode no run honours, would only fail (or silently
  // append) at every run; both are refused here.
  try {
    (void)platform::json::read<models::web_flow::WebFlow>(request.web_flow);
  } catch (const std::exception& e) {
    throw AppError::bad_request(std::string("invalid web_flow: ") + e.what());
  }
  if (request.write_mode != "append") throw AppError::bad_request("browser connectors only append");
  boost::json::array domains;
  for (const auto& d : request.recorded_domains) domains.emplace_back(d);
  const boost::json::value mapping =
      present(request.field_mapping) ? *request.field_mapping : boost::json::value(boost::json::array{});
  // The type check and the insert are one statement: the type cannot change owner in between.
  auto result = on_database([&] {
    return pool.exec(
        "INSERT INTO browser_connectors (connector_id, user_id, name, web_flow, recorded_domains, "
        "allow_any_public_origin, target_entity_type_id, field_mapping, write_mode, match_keys, "
        "cursor_enabled) "
        "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11 WHERE EXISTS (SELECT 1 FROM custom_entity_types "
        "WHERE entity_type_id = $7 AND user_id = $2) RETURNING *",
        {pg::uuid(connector_id), pg::uuid(user_id), pg::text(request.name), json_param(request.web_flow),
         json_param(domains), pg::boolean(request.allow_any_public_origin),
         pg::uuid(request.target_entity_type_id), json_param(mapping), pg::text(request.write_mode),
         present(request.match_keys) ? json_param(*request.match_keys) : pg::null(pg::oid::kJsonb),
         pg::boolean(request.cursor_enabled)});
  });
  if (result.empty()) throw AppError::not_found("Target entity type not found");
  return BrowserConnector::from_row(result.one());
}

BrowserConnector get(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id) {
  auto result = on_database([&] {
    return pool.exec("SELECT * FROM browser_connectors WHERE connector_id = $1 AND user_id = $2",
                     {pg::uuid(connector_id), pg::uuid(user_id)});
  });
  if (result.empty()) throw AppError::not_found("not found");
  return BrowserConnector::from_row(result.one());
}

std::vector<BrowserConnector> list(pg::Pool& pool, const Uuid& user_id) {
  auto result = on_database([&] {
    return pool.exec("SELECT * FROM browser_connectors WHERE user_id = $1 ORDER BY name ASC",
                     {pg::uuid(user_id)});
  });
  std::vector<BrowserConnector> out;
  for (auto row : result) out.push_back(BrowserConnector::from_row(row));
  return out;
}

std::int64_t remove(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id) {
  auto result = on_database([&] {
    return pool.exec("DELETE FROM browser_connectors WHERE connector_id = $1 AND user_id = $2 RETURNING 1",
                     {pg::uuid(connector_id), pg::uuid(user_id)});
  });
  return static_cast<std::int64_t>(result.size());
}

void record_outcome(pg::Pool& pool, const Uuid& connector_id, const std::optional<std::string>& error_text) {
  on_database([&] {
    if (error_text)
      pool.exec(
          "UPDATE browser_connectors SET consecutive_failures = consecutive_failures + 1, last_error = $2, "
          "last_run_at = now(), status = CASE WHEN consecutive_failures + 1 >= $3 THEN 'error' ELSE status "
          "END, "
          "updated_at = now() WHERE connector_id = $1",
          {pg::uuid(connector_id), pg::text(*error_text), pg::int4(kFailureThreshold)});
    else
      pool.exec(
          "UPDATE browser_connectors SET consecutive_failures = 0, last_error = NULL, last_run_at = now(), "
          "status = CASE WHEN status = 'error' THEN 'enabled' ELSE status END, updated_at = now() "
          "WHERE connector_id = $1",
          {pg::uuid(connector_id)});
    return 0;
  });
}

}  // namespace zarvo_backend::services::browser_connector_service
