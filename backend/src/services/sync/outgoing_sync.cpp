/*
 * Checks whether another instance can serve as a sync peer and pushes a user's entity types and
 * rows to it over HTTP. The base URL is first screened into a remote holding its checked address
 * and optional secret, and the health check, the type listing and the pushes are all built from
 * that remote. A push goes type by type, schema before rows, because the rows refer to the type by
 * id. Anything the peer reports as already present is sent a second time as an update. Failures
 * after screening are gathered as text in the response, so one bad type or batch does not end the
 * push.
 */
#include "services/sync/outgoing_sync.hpp"

#include <boost/json.hpp>

#include "error.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/net_address.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/outbound_url.hpp"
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
// The most rows one push request carries; 120 rows go as three requests of 50, 50 and 20.
constexpr std::size_t kRowBatch = 50;

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Gives "503 Service Unavailable" for 503, and the bare number when no reason phrase is known for
// the code.
std::string status_text(int status) {
  std::string out = std::to_string(status);
  const auto reason = hc::reason_phrase(status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

constexpr std::string_view kSecretHeader = "X-Zarvo-Sync-Secret";

// The ranges a peer may live in besides public addresses: this machine and private networks.
const std::vector<platform::net::Cidr>& peer_ranges() {
  // Parsed on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto ranges =
      platform::net::parse_cidr_list("127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7");
  return ranges;
}

// The host as parse_url gives it: lower-cased.
bool names_localhost(std::string host) {
  // A fully qualified name may end in a dot, so "localhost." has to match like "localhost". One
  // dot is dropped; the suffix test then also accepts names such as "app.localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || host.ends_with(".localhost");
}

// Builds the request for one route of a screened remote. The route is appended to the base URL as
// it stands, so it must bring its own leading slash.
hc::Request remote_request(const SyncRemote& remote, std::string method, std::string_view route,
                           std::string body = {}) {
  hc::Request request{.method = std::move(method), .url = remote.base_url + std::string(route)};
  // Carries the address that screen_remote checked, so the request is tied to that result and not
  // to the host name alone.
  request.pinned_address = remote.address;
  // A POST is labelled as JSON even with an empty body; a GET without a body gets neither header
  // nor body.
  if (!body.empty() || request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  // Sent on GETs as well as POSTs whenever the remote has a secret, so the health check carries it
  // too.
  if (remote.secret) request.headers.emplace_back(std::string(kSecretHeader), *remote.secret);
  return request;
}

// One POST of the push; a failure or a refusal becomes one entry of `errors`. Returns the answer's
// results (empty when there are none to read).
bj::array post_json(const hc::Client& client, const SyncRemote& remote, std::string_view route,
                    std::string body, std::chrono::milliseconds timeout, const std::string& what,
                    std::vector<std::string>& errors, std::stop_token stop) {
  const hc::Request request = remote_request(remote, "POST", route, std::move(body));
  try {
    const auto answer = client.send(request, timeout, stop);
    if (!is_success(answer.head.status)) {
      errors.push_back(what + ": status " + status_text(answer.head.status));
      return {};
    }
    // A 200 may still refuse changes one by one: {"results": [{"status": "error", "error": …}]}.
    bj::error_code ec;
    // With an error code the parse reports bad JSON instead of throwing, so a successful answer
    // that is not JSON yields no results and no error entry.
    const bj::value body = bj::parse(answer.body, ec);
    const auto* results = !ec && body.is_object() ? body.as_object().if_contains("results") : nullptr;
    if (!results || !results->is_array()) return {};
    std::size_t refused = 0;
    std::string first;
    for (const auto& result : results->as_array()) {
      const auto* object = result.if_object();
      if (!object) continue;
      const auto* status = object->if_contains("status");
      if (!status || *status != "error") continue;
      // Counts each refusal but keeps the text of the first alone, so a batch adds one line: three
      // refusals among 50 results read "3 of 50 refused: " and the first one's text.
      if (refused++ == 0)
        if (const auto* text = object->if_contains("error"); text && text->is_string())
          first = text->as_string();
    }
    if (refused > 0)
      errors.push_back(what + ": " + std::to_string(refused) + " of " +
                       std::to_string(results->as_array().size()) + " refused" +
                       (first.empty() ? "" : ": " + first));
    return results->as_array();
  } catch (const hc::Error& e) {
    errors.push_back(what + ": " + e.what());
  }
  return {};
}

// Whether the schema push's one result says the remote has the type already.
bool remote_has_type(const bj::array& results) {
  // schema_body sends exactly one change, so any other number of results cannot be the answer
  // looked for.
  if (results.size() != 1 || !results[0].is_object()) return false;
  const auto& result = results[0].as_object();
  const auto* status = result.if_contains("status");
  const auto* reason = result.if_contains("reason");
  return status && *status == "skipped" && reason && *reason == "already exists";
}

// Wraps one type as a list of one change. A missing description is written as an explicit null, so
// the key is present either way.
std::string schema_body(const models::orchestration::CustomEntityType& type, std::string_view change_type) {
  bj::object data;
  data["name"] = type.name;
  data["description"] = type.description ? bj::value(*type.description) : bj::value();
  data["field_definitions"] = type.field_definitions;
  bj::object change;
  change["entity_type_id"] = type.entity_type_id.str();
  change["change_type"] = change_type;
  change["data"] = std::move(data);
  return bj::serialize(bj::object{{"changes", bj::array{std::move(change)}}});
}

}  // namespace

std::string row_change_json(const Uuid& entity_type_id, const Uuid& row_id, const bj::value& data,
                            const bj::value& field_metadata, const std::optional<std::string>& document,
                            const std::string& created_at, const std::string& updated_at,
                            std::string_view change_type) {
  // Written member by member so the keys stay in byte order whatever the object type keeps.
  std::string out = R"({"change_type":)" + bj::serialize(bj::value(change_type)) + R"(,"created_at":)";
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

// Turns a base URL into a remote that may be contacted, or throws a bad request. An empty secret
// counts as none, which matters for the rule on remotes outside this machine below.
SyncRemote screen_remote(const std::string& base_url, const std::optional<std::string>& secret,
                         std::stop_token stop) {
  SyncRemote remote{base_url, "", secret && !secret->empty() ? secret : std::nullopt};
  platform::net::Address address;
  outbound_url::WebUrl url;
  try {
    url = outbound_url::parse_url(base_url);
  } catch (const outbound_url::UrlInvalid& e) {
    throw AppError::bad_request("Cannot reach remote: " + std::string(e.what()));
  }
  try {
    if (url.has_host && names_localhost(url.host) && (url.scheme == "http" || url.scheme == "https")) {
      address = *platform::net::parse_address("127.0.0.1");
    } else {
      // The policy is widened by the loopback and private ranges, since a peer may well sit on the
      // same machine or local network.
      outbound_url::OutboundPolicy policy;
      policy.allow = peer_ranges();
      address = outbound_url::validate_url_safety(url, policy, stop).address;
    }
  } catch (const std::exception& e) {
    throw AppError::bad_request("Remote refused: " + std::string(e.what()));
  }
  if (platform::net::classify(address) != platform::net::AddressClass::Loopback && !remote.secret)
    throw AppError::bad_request("Remote refused: a remote that is not on this machine needs a sync secret");
  remote.address = address.to_string();
  return remote;
}

// Reports failures in the response's error text instead of throwing: a refused URL, a failed
// connection and a bad health status each return early with reachable left unset.
RemoteCheckResponse check_remote(const std::string& base_url, const std::optional<std::string>& secret,
                                 const SyncRemoteTimeouts& timeouts, std::stop_token stop) {
  const hc::Client client;
  RemoteCheckResponse out;
  SyncRemote remote;
  try {
    remote = screen_remote(base_url, secret, stop);
  } catch (const AppError& e) {
    out.error = e.text();
    return out;
  }
  try {
    const auto health = client.send(remote_request(remote, "GET", "/api/health"), timeouts.health, stop);
    if (!is_success(health.head.status)) {
      out.error = "Remote returned status " + status_text(health.head.status);
      return out;
    }
  } catch (const hc::Error& e) {
    out.error = "Cannot reach remote: " + std::string(e.what());
    return out;
  }
  // Set once the health check has succeeded; trouble with the type listing below does not take it
  // back.
  out.reachable = true;
  try {
    const auto types = client.send(remote_request(remote, "GET", "/api/orchestration/entity-types"),
                                   timeouts.entity_types, stop);
    if (is_success(types.head.status)) {
      bj::error_code ec;
      const bj::value body = bj::parse(types.body, ec);
      // This backend answers the bare list; {"data": [...]} is read as well.
      const bj::value* list = nullptr;
      if (!ec && body.is_array()) list = &body;
      // Gives null when there is no "data" member, which the next test treats as nothing to count.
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

// Screening and the type listing come first and may throw, before anything is sent. From then on a
// stop request ends the loops early and returns the counts and errors gathered so far.
InitialSyncResponse initial_push(platform::pg::Pool& pool, const Uuid& user_id, const std::string& base_url,
                                 const std::optional<std::string>& secret, const SyncRemoteTimeouts& timeouts,
                                 std::stop_token stop) {
  const SyncRemote remote = screen_remote(base_url, secret, stop);
  const auto listing = entity_type_service::list_entity_types(pool, user_id);
  const hc::Client client;
  InitialSyncResponse out;
  for (const auto& type : listing.data) {
    if (stop.stop_requested()) break;
    const std::string what = "POST /api/sync/push-schema (" + type.name + ")";
    const auto created = post_json(client, remote, "/api/sync/push-schema", schema_body(type, "create"),
                                   timeouts.schema_push, what, out.errors, stop);
    // A type the remote has already takes the update: its new fields and values reach it.
    if (remote_has_type(created) && !stop.stop_requested())
      post_json(client, remote, "/api/sync/push-schema", schema_body(type, "update"), timeouts.schema_push,
                what, out.errors, stop);
    // Counts types offered to the remote; whether one was refused shows in the errors, not here.
    ++out.types_pushed;

    std::vector<models::orchestration::CustomEntityRow> rows;
    try {
      rows = entity_row_service::list_entity_rows(pool, user_id, type.entity_type_id);
    } catch (const AppError& e) {
      // The schema has already gone out, so this type's rows are skipped and the push moves on to
      // the next type.
      out.errors.push_back("rows of " + type.name + ": " + e.display());
      platform::log::warn(kTarget, "Initial push: the rows of {} could not be read: {}", type.name,
                          e.display());
      continue;
    }
    for (std::size_t start = 0; start < rows.size() && !stop.stop_requested(); start += kRowBatch) {
      const std::size_t end = std::min(rows.size(), start + kRowBatch);
      // Takes indexes into rows, not rows, so the same builder serves the full batch and the later
      // subset. The comma test looks at the last character: it is '[' before the first change and
      // '}' after one.
      auto batch_body = [&](std::string_view change_type, const std::vector<std::size_t>& picked) {
        std::string body = R"({"changes":[)";
        for (const auto i : picked) {
          const auto& row = rows[i];
          if (body.back() != '[') body += ',';
          body += row_change_json(type.entity_type_id, row.row_id, row.data, row.field_metadata, row.document,
                                  sync_time(row.created_at), sync_time(row.updated_at), change_type);
        }
        return body + "]}";
      };
      std::vector<std::size_t> batch;
      for (std::size_t i = start; i < end; ++i) batch.push_back(i);
      const std::string what = "POST /api/sync/push (" + type.name + ")";
      const auto results = post_json(client, remote, "/api/sync/push", batch_body("create", batch),
                                     timeouts.row_push, what, out.errors, stop);
      // Counts the rows of the batch as offered, once each; the second sending as updates below
      // adds nothing.
      out.rows_pushed += end - start;
      // Rows the remote holds already go again as updates, so values of fields added since reach
      // it (field by field, under its conflict rules). A row deleted there stays deleted.
      std::vector<std::size_t> held;
      // Results are matched to rows by position: in the batch starting at 50, result 3 belongs to
      // row 53. Both bounds are needed because the remote decides how many results it returns, and
      // a failed request gives none.
      for (std::size_t k = 0; k < results.size() && k < batch.size(); ++k) {
        const auto* result = results[k].if_object();
        const auto* status = result ? result->if_contains("status") : nullptr;
        const auto* error = result ? result->if_contains("error") : nullptr;
        if (status && *status == "skipped" && error && *error == "Row already exists")
          held.push_back(batch[k]);
      }
      // Its results are not read further; refusals still reach the errors through post_json.
      if (!held.empty() && !stop.stop_requested())
        post_json(client, remote, "/api/sync/push", batch_body("update", held), timeouts.row_push, what,
                  out.errors, stop);
    }
  }
  return out;
}

}  // namespace zarvo_backend::services::sync_service
