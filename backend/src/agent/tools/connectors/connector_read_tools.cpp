/*
 * Implements the three connector tools that read: a dry run, an on-demand call and a registry
 * listing. Each call checks the model's arguments, asks a service for the data and returns JSON
 * text with sorted keys. Bad arguments end in an invalid input error, while service failures go
 * through rethrow_for_model, which picks the error the model sees. The dry run has two more steps
 * in a fixed order, the credential check and then the approval queue, before a request goes out.
 */
#include "agent/tools/connectors/connector_read_tools.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/tools/connectors/connector_definition.hpp"
#include "agent/tools/web/web_settings.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/connectors/connector_registry_service.hpp"

namespace zarvo_backend::agent::tools::library {

namespace json = boost::json;
namespace ac = models::api_connector;
namespace executor = services::api_connector_executor;
namespace store = services::api_connector_service;
namespace registry = services::connector_registry_service;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Preview and on-demand call both use this, so they run under the same installed outbound policy.
executor::Outbound outbound() {
  executor::Outbound out;
  out.policy = web::installed_settings().outbound;
  return out;
}

// A service failure as the model sees it; `bad_request_is_input` turns a bad request into
// invalid input.
[[noreturn]] void rethrow_for_model(const std::exception& e, bool bad_request_is_input) {
  // Tells failures apart by their dynamic type, so callers can catch std::exception once and pass
  // it on. A database error is first turned into an AppError to get its display text; anything
  // else gives its what() text.
  if (const auto* app = dynamic_cast<const AppError*>(&e)) {
    // Only the fetch in call_connector passes true; the preview and the lookups report the same
    // kind as an internal error.
    if (bad_request_is_input && app->kind() == AppError::Kind::BadRequest)
      throw ToolError::invalid_input(app->text());
    // The tool error carries its own "Internal error: " prefix.
    throw ToolError::internal(app->kind() == AppError::Kind::Internal ? app->text() : app->display());
  }
  if (const auto* db = dynamic_cast<const platform::pg::Error*>(&e))
    throw ToolError::internal(AppError::database(*db).display());
  throw ToolError::internal(e.what());
}

// `what` is put straight before the error text, so it has to end with its own separator, as
// "serialize preview: " does.
template <class T>
std::string written(const T& value, std::string_view what) {
  try {
    json::value v = platform::json::write(value);
    // Boost.JSON objects keep insertion order, so sorting makes the text independent of the order
    // in which members were written.
    platform::json::sort_keys(v);
    return json::serialize(v);
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string(what) + e.what());
  }
}

// The members go in already in ascending order, so no sort is needed here. `properties` is taken
// as it comes: a caller that adds keys out of order has to sort it first.
json::value schema_of(json::object properties, json::array required) {
  json::object schema;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["type"] = "object";
  return schema;
}

json::object uuid_property(std::string_view description) {
  return json::object{{"description", description}, {"format", "uuid"}, {"type", "string"}};
}

std::string lower(std::string text) {
  boost::algorithm::to_lower(text);
  return text;
}

bool has_text(const std::optional<std::string>& text) {
  return text && !boost::algorithm::trim_copy(*text).empty();
}

// A stored credential goes only where one of the user's saved connectors already sends it.
void check_credential_destination(const tool::ToolContext& ctx, const ac::ApiConnector& connector) {
  // With no credential name, a blank one, or auth type "none" there is no stored credential to
  // check.
  if (!has_text(connector.auth_credential_ref) || connector.auth_type == "none") return;
  const auto& ref = *connector.auth_credential_ref;
  const auto origin = connector_origin(connector.url);
  // A failure to read the list ends the call; it is not taken for an empty list.
  std::vector<ac::ApiConnector> saved;
  try {
    saved = store::list_connectors(*ctx.db, ctx.user_id);
  } catch (const std::exception& e) {
    rethrow_for_model(e, false);
  }
  // Without an origin, for example when the host is a placeholder, no saved connector can vouch
  // for the destination and the refusal below follows. Without this test two unreadable origins
  // would compare equal as empty optionals and pass.
  if (origin) {
    // A saved connector counts only if it names exactly the same credential, has an auth type
    // other than "none" and shares scheme, host and port. Path and query are not compared, so one
    // saved endpoint covers the others on its origin.
    for (const auto& c : saved)
      if (c.auth_credential_ref == ref && c.auth_type != "none" && connector_origin(c.url) == origin) return;
  }
  throw ToolError::invalid_input(
      "credential '" + ref +
      "' is only sent to hosts of your saved connectors — propose the connector with "
      "create_connector first");
}

}  // namespace

// Rebuilds a minimal URL from scheme and authority and has parse_url read that, so placeholders in
// the path or query cannot disturb the parsing.
std::optional<std::string> connector_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto rest = url.substr(scheme_end + 3);
  // Without a slash, question mark or hash, find_first_of gives npos and the whole rest is taken.
  // The rest "u:p@host:8443/a?b" gives the authority "u:p@host:8443", which the next step cuts to
  // "host:8443".
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Looks for the last @, so user info that contains one itself is still dropped whole.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // A host with a placeholder is not known until the value is filled in, so such a URL has no
  // origin.
  if (authority.empty() || authority.find("{{") != std::string_view::npos) return std::nullopt;
  try {
    auto parsed = services::outbound_url::parse_url(std::string(url.substr(0, scheme_end + 3)) +
                                                    std::string(authority) + "/");
    if (!parsed.has_host) return std::nullopt;
    // Lower case and a written-out port give an origin one spelling, so callers can compare
    // origins as plain text.
    return lower(parsed.scheme) + "://" + lower(parsed.host) + ":" + std::to_string(parsed.port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- preview_connector --------------------------------------------------------------------------

tool::ToolDefinition PreviewFeedTool::definition() const {
  // The shared properties arrive sorted, but members added here go to the end, so the object is
  // sorted again below.
  auto properties = connector_definition_properties();
  properties["name"] = json::object{{"description", "Optional label for the preview."}, {"type", "string"}};
  properties["target_entity_type_id"] = uuid_property(
      "The target entity type. ALWAYS pass this once you know it: with it set, the preview trial-inserts "
      "each "
      "mapped record into the real table (rolled back) and reports per-record `would_fail` errors — required "
      "fields, unknown columns, invalid select options, type mismatches — so you catch insert problems "
      "before "
      "proposing the API Connector.");
  json::value sorted = std::move(properties);
  platform::json::sort_keys(sorted);
  return {
      "preview_connector",
      "Dry-run an external-datan API Connector WITHOUT creating or writing anything: fetch the URL and "
      "return "
      "the HTTP status, the full raw response body, and a per-record sample. Inspect `parse_error` "
      "(response_parser matched nothing/wrong shape), `mapping_error` (malformed field_mapping), each "
      "record's `skip_reason` (coercion failure) and `would_fail` (the row would be rejected by the target "
      "table — only populated when `target_entity_type_id` is set). A non-2xx `http_status` with an error "
      "body in `raw_response` means the API call itself failed. ALWAYS call this before `create_connector` "
      "so you write a correct `response_parser` and `field_mapping` from the real response rather than "
      "guessing.",
      schema_of(std::move(sorted.get_object()), json::array{"url"})};
}

// The credential check comes before the queue, so a refused destination is not put before the user
// for approval.
ToolResult PreviewFeedTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto [input, request] = build_connector_request(args, "preview");
  // Consumes `request`; `input` still holds the arguments for the queue below.
  auto connector = std::move(request).to_transient_feed(ctx.user_id);
  check_credential_destination(ctx, connector);
  // The comparison ignores case, so "get" skips the queue as well; the summary shows the method as
  // it was given.
  if (boost::algorithm::to_upper_copy(connector.http_method) != "GET") {
    const std::string summary = "Preview connector: " + connector.http_method + " " + connector.url;
    // A returned result is the answer to the model, and nothing is fetched in this call. Without
    // one the request is sent now.
    if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), json::value(input), summary))
      return *queued;
  }
  ac::PreviewResult result;
  try {
    result = executor::preview_connector(ctx.user_id, connector, kPreviewSampleSize, *ctx.db, outbound(),
                                         ctx.stop);
  } catch (const std::exception& e) {
    rethrow_for_model(e, false);
  }
  return ToolResult::success(written(result, "serialize preview: "));
}

// ---- call_connector -----------------------------------------------------------------------------

tool::ToolDefinition CallFeedTool::definition() const {
  // The three keys are added in ascending order, so this object needs no sort before schema_of.
  json::object properties;
  properties["connector_id"] = uuid_property("The connector to invoke (from list_connectors).");
  properties["limit"] =
      json::object{{"description", "Max records to return (default 20)."}, {"type", "integer"}};
  properties["params"] = json::object{{"description",
                                       "Values for the connector's declared parameters, as a flat object. "
                                       "Scalars only (string/number/boolean); "
                                       "each is substituted as {{name}}. Omitted params use their default."},
                                      {"type", "object"}};
  return {
      "call_connector",
      "Invoke a registered API Connector ON DEMAND and get its data back inline — fetch fresh records to use "
      "in your reasoning right now. This WRITES NOTHING: no rows are created, no run is recorded, the "
      "connector's cursor does not move (it is a read, like an HTTP GET — not a scheduled sync). Supply "
      "`params` for the connector's declared parameters (e.g. {\"city\": \"Berlin\"} for a weather "
      "connector); omitted params fall back to their defaults. Returns the extracted `records`, the `mapped` "
      "landing shape when the connector has a field mapping, `http_status`, and the full `raw_response`. "
      "Discover connectors first with `list_connectors`. To instead persist results on a timer, schedule the "
      "connector with `create_schedule`.",
      schema_of(std::move(properties), json::array{"connector_id"})};
}

// All arguments are read before the connector is loaded, so malformed `params` fail without a
// lookup.
ToolResult CallFeedTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "connector_id");
  // A limit that is absent, negative or not an integer leaves this default in place rather than
  // failing.
  std::int64_t limit = kCallDefaultLimit;
  if (const auto* l = args.is_object() ? args.get_object().if_contains("limit") : nullptr) {
    // Clamped to 1..200, so 0 becomes 1 and 500 becomes 200. Boost.JSON parses an integer as
    // unsigned only when it exceeds the int64 range, so that case goes straight to the maximum.
    if (l->is_int64() && l->get_int64() >= 0)
      limit = std::clamp<std::int64_t>(l->get_int64(), 1, kCallMaxLimit);
    else if (l->is_uint64())
      limit = kCallMaxLimit;
  }
  // Stays empty when `params` is missing or null, which keeps "nothing supplied" apart from an
  // empty object.
  std::optional<executor::SuppliedValues> supplied;
  if (const auto* p = args.is_object() ? args.get_object().if_contains("params") : nullptr;
      p && !p->is_null()) {
    if (!p->is_object()) throw ToolError::invalid_input("'params' must be an object of name → scalar");
    executor::SuppliedValues values;
    // Each scalar becomes plain text: "Berlin" goes in without its quotes, 5 as "5" and true as
    // "true". A null, an array or a nested object stops the call with an error that names the key.
    for (const auto& kv : p->get_object()) {
      const auto& v = kv.value();
      if (v.is_string())
        values[std::string(kv.key())] = std::string(v.get_string());
      else if (v.is_number())
        values[std::string(kv.key())] = json::serialize(v);
      else if (v.is_bool())
        values[std::string(kv.key())] = v.get_bool() ? "true" : "false";
      else
        throw ToolError::invalid_input("param '" + std::string(kv.key()) +
                                       "' must be a string, number, or boolean");
    }
    supplied = std::move(values);
  }
  ac::ApiConnector connector;
  try {
    connector = store::get_connector(*ctx.db, ctx.user_id, id);
  } catch (const AppError& e) {
    // An unknown id is reported as invalid input, so the model can pick another one; other
    // failures take the common route.
    if (e.kind() == AppError::Kind::NotFound)
      throw ToolError::invalid_input("No connector with id " + id.str());
    rethrow_for_model(e, false);
  } catch (const std::exception& e) {
    rethrow_for_model(e, false);
  }
  ac::OnDemandResult result;
  try {
    // The cast cannot wrap, since the limit lies between 1 and 200 by now.
    result = executor::call_connector(ctx.user_id, connector, supplied, static_cast<std::size_t>(limit),
                                      *ctx.db, outbound(), ctx.stop);
  } catch (const std::exception& e) {
    rethrow_for_model(e, true);
  }
  return ToolResult::success(written(result, "serialize call result: "));
}

// ---- list_connectors ----------------------------------------------------------------------------

tool::ToolDefinition ListFeedsTool::definition() const {
  json::object properties;
  properties["kind"] = json::object{{"description", "Optional genus filter. Omit for the full union."},
                                    {"enum", json::array{"api", "mcp"}},
                                    {"type", "string"}};
  properties["query"] = json::object{
      {"description", "Optional case-insensitive filter over name/description/url/parameter names."},
      {"type", "string"}};
  return {
      "list_connectors",
      "List the user's registered connectors — the unified registry across kinds: `api` (HTTP API Connectors "
      "you can call) and `mcp` (registered external MCP servers) — so you can discover whether one already "
      "covers a data need before web-searching or building a new one. Each entry has a `kind`, id, name, "
      "description, and kind-specific hints (api: url + `parameters`; mcp: transport + url). Pass an "
      "optional "
      "`query` to filter by substring (name/description/url/parameter names, case-insensitive), and optional "
      "`kind` ('api'|'mcp') to restrict to one genus. For an `api` connector, call `call_connector` with its "
      "`connector_id` to fetch live data on demand (mcp servers are registry-only — not callable here yet).",
      schema_of(std::move(properties), json::array{})};
}

namespace {

// Expects `query` in lower case already, as only the entry's side is folded here. An empty query
// would match every entry, so the caller skips the filter then.
bool registry_entry_matches(const registry::RegistryConnector& entry, const std::string& query) {
  auto contains = [&](const std::string& text) { return lower(text).find(query) != std::string::npos; };
  if (contains(entry.name)) return true;
  if (entry.description && contains(*entry.description)) return true;
  if (entry.url && contains(*entry.url)) return true;
  if (entry.parameters && entry.parameters->is_array()) {
    for (const auto& p : entry.parameters->get_array()) {
      // Parameters are loose JSON: an element that is no object or has no string name is passed
      // over instead of failing the search.
      const auto* name = p.is_object() ? p.get_object().if_contains("name") : nullptr;
      if (name && name->is_string() && contains(std::string(name->get_string()))) return true;
    }
  }
  return false;
}

}  // namespace

// Filters in two places: `kind` is handed to the registry service, while `query` is applied here
// to the entries that come back.
ToolResult ListFeedsTool::call(json::value args, const tool::ToolContext& ctx) const {
  std::string query;
  std::optional<std::string> kind;
  if (args.is_object()) {
    const auto& o = args.get_object();
    // A query of another type is ignored, and a blank one trims to empty, which means no filter.
    if (const auto* q = o.if_contains("query"); q && q->is_string())
      query = lower(boost::algorithm::trim_copy(std::string(q->get_string())));
    if (const auto* k = o.if_contains("kind"); k && k->is_string()) {
      auto trimmed = boost::algorithm::trim_copy(std::string(k->get_string()));
      if (!trimmed.empty()) {
        // Compared as written after trimming, so "API" is refused. Raising an error keeps a
        // misspelt kind from looking like an empty registry.
        if (trimmed != "api" && trimmed != "mcp")
          throw ToolError::invalid_input("unknown kind '" + trimmed + "' — expected 'api' or 'mcp'");
        kind = std::move(trimmed);
      }
    }
  }
  std::vector<registry::RegistryConnector> entries;
  try {
    entries = registry::list_registry(*ctx.db, ctx.user_id, kind);
  } catch (const std::exception& e) {
    rethrow_for_model(e, false);
  }
  if (!query.empty())
    std::erase_if(entries, [&](const auto& entry) { return !registry_entry_matches(entry, query); });
  json::object out;
  // Counted after the filter, so it agrees with the length of `connectors`.
  out["count"] = entries.size();
  try {
    out["connectors"] = platform::json::write(entries);
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("serialize registry: ") + e.what());
  }
  json::value v = std::move(out);
  platform::json::sort_keys(v);
  return ToolResult::success(json::serialize(v));
}

}  // namespace zarvo_backend::agent::tools::library
