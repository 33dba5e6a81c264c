#include "services/sync/outgoing_sync.hpp"

#include <boost/json.hpp>

#include "error.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/sync/sync_time.hpp"

namespace zarvo_backend::services::sync_service {

namespace bj = boost::json;
namespace hc = platform::http_client;
using error::AppError;
using platform::Uuid;
using routes::sync::InitialSyncResponse;
using routes::sync::RemoteCheckResponse;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::sync_service";
constexpr std::size_t kRowBatch = 50;

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  const auto reason = hc::reason_phrase(status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

// One POST of the push; a failure or a refusal becomes one entry of `errors`.
void post_json(const hc::Client& client, const std::string& url, std::string body,
               std::chrono::milliseconds timeout, const std::string& what, std::vector<std::string>& errors,
               std::stop_token stop) {
  hc::Request request{.method = "POST",
                      .url = url,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = std::move(body)};
  try {
    const auto answer = client.send(request, timeout, stop);
    if (!is_success(answer.head.status)) {
      errors.push_back(what + ": status " + status_text(answer.head.status));
      return;
    }
    // A 200 may still refuse changes one by one: {"results": [{"status": "error", "error": …}]}.
    bj::error_code ec;
    const bj::value body = bj::parse(answer.body, ec);
    const auto* results = !ec && body.is_object() ? body.as_object().if_contains("results") : nullptr;
    if (!results || !results->is_array()) return;
    std::size_t refused = 0;
    std::string first;
    for (const auto& result : results->as_array()) {
      const auto* object = result.if_object();
      if (!object) continue;
      const auto* status = object->if_contains("status");
      if (!status || *status != "error") continue;
      if (refused++ == 0)
        if (const auto* text = object->if_contains("error"); text && text->is_string())
          first = text->as_string();
    }
    if (refused > 0)
      errors.push_back(what + ": " + std::to_string(refused) + " of " +
                       std::to_string(results->as_array().size()) + " refused" +
                       (first.empty() ? "" : ": " + first));
  } catch (const hc::Error& e) {
    errors.push_back(what + ": " + e.what());
  }
}

std::string schema_body(const models::orchestration::CustomEntityType& type) {
  bj::object data;
  data["name"] = type.name;
  data["description"] = type.description ? bj::value(*type.description) : bj::value();
  data["field_definitions"] = type.field_definitions;
  bj::object change;
  change["entity_type_id"] = type.entity_type_id.str();
  change["change_type"] = "create";
  change["data"] = std::move(data);
  return bj::serialize(bj::object{{"changes", bj::array{std::move(change)}}});
}

}  // namespace

std::string row_change_json(const Uuid& entity_type_id, const Uuid& row_id, const bj::value& data,
                            const bj::value& field_metadata, const std::optional<std::string>& document,
                            const std::string& created_at, const std::string& updated_at) {
  // Written member by member so the keys stay in byte order whatever the object type keeps.
  std::string out = R"({"change_type":"create","created_at":)";
  out += bj::serialize(bj::value(created_at));
  out += R"(,"data":)";
  out += bj::serialize(data);
  out += R"(,"document":)";
  out += document ? bj::serialize(bj::value(*document)) : "null";
  out += R"(,"entity_type_id":")" + entity_type_id.str() + '"';
  out += R"(,"field_metadata":)";
  out += bj::serialize(field_metadata);
  out += R"(,"row_id":")" + row_id.str() + '"';
  out += R"(,"updated_at":)";
  out += bj::serialize(bj::value(updated_at));
  out += '}';
  return out;
}

RemoteCheckResponse check_remote(const std::string& base_url, const SyncRemoteTimeouts& timeouts,
                                 std::stop_token stop) {
  const hc::Client client;
  RemoteCheckResponse out;
  try {
    const auto health =
        client.send({.method = "GET", .url = base_url + "/api/health"}, timeouts.health, stop);
    if (!is_success(health.head.status)) {
      out.error = "Remote returned status " + status_text(health.head.status);
      return out;
    }
  } catch (const hc::Error& e) {
    out.error = "Cannot reach remote: " + std::string(e.what());
    return out;
  }
  out.reachable = true;
  try {
    const auto types = client.send({.method = "GET", .url = base_url + "/api/orchestration/entity-types"},
                                   timeouts.entity_types, stop);
    if (is_success(types.head.status)) {
      bj::error_code ec;
      const bj::value body = bj::parse(types.body, ec);
      // This backend answers the bare list; {"data": [...]} is read as well.
      const bj::value* list = nullptr;
      if (!ec && body.is_array()) list = &body;
      if (!ec && body.is_object()) list = body.as_object().if_contains("data");
      if (list && list->is_array())
        out.entity_type_count = static_cast<std::int64_t>(list->as_array().size());
    }
  } catch (const hc::Error&) {
    // Reachable, with nothing countable: the count stays 0.
  }
  out.has_data = out.entity_type_count > 0;
  return out;
}

InitialSyncResponse initial_push(platform::pg::Pool& pool, const Uuid& user_id, const std::string& base_url,
                                 const SyncRemoteTimeouts& timeouts, std::stop_token stop) {
  const auto listing = entity_type_service::list_entity_types(pool, user_id);
  const hc::Client client;
  InitialSyncResponse out;
  for (const auto& type : listing.data) {
    if (stop.stop_requested()) break;
    post_json(client, base_url + "/api/sync/push-schema", schema_body(type), timeouts.schema_push,
              "POST /api/sync/push-schema (" + type.name + ")", out.errors, stop);
    ++out.types_pushed;

    std::vector<models::orchestration::CustomEntityRow> rows;
    try {
      rows = entity_row_service::list_entity_rows(pool, user_id, type.entity_type_id);
    } catch (const AppError& e) {
      out.errors.push_back("rows of " + type.name + ": " + e.display());
      platform::log::warn(kTarget, "Initial push: the rows of {} could not be read: {}", type.name,
                          e.display());
      continue;
    }
    for (std::size_t start = 0; start < rows.size() && !stop.stop_requested(); start += kRowBatch) {
      const std::size_t end = std::min(rows.size(), start + kRowBatch);
      std::string body = R"({"changes":[)";
      for (std::size_t i = start; i < end; ++i) {
        const auto& row = rows[i];
        if (i > start) body += ',';
        body += row_change_json(type.entity_type_id, row.row_id, row.data, row.field_metadata, row.document,
                                sync_time(row.created_at), sync_time(row.updated_at));
      }
      body += "]}";
      post_json(client, base_url + "/api/sync/push", std::move(body), timeouts.row_push,
                "POST /api/sync/push (" + type.name + ")", out.errors, stop);
      out.rows_pushed += end - start;
    }
  }
  return out;
}

}  // namespace zarvo_backend::services::sync_service
