/*
 * Serves two families of scope bindings, personas and tool presets, from one set of handler
 * templates. A Side struct supplies what differs: the family passed to the binding service, the
 * request and answer records, and the conversions between them and the shared Binding. The public
 * handlers in the two namespaces just pick a Side, so a change in a template changes both route
 * areas. On the way in, the bound persona or preset id is taken from the body by Side::bound; on
 * the way out, Side::stored or Side::view turns the service's row into the family's own record.
 */
#include "routes/agent_config/scope_bindings.hpp"

#include <boost/describe/class.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "models/agent_config/persona.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/scope_binding_service.hpp"

namespace zarvo_backend::routes {

namespace {

namespace http = platform::http;
namespace bindings = services::scope_binding_service;
using error::AppError;
using platform::Uuid;

// Without the parameter scope_kind stays empty and the list is not filtered. It is plain text
// here, unlike the enum in the create body, so list_for has to check the value itself.
struct ListBindingsQuery {
  std::optional<std::string> scope_kind;
};
// The reader finds members through this description, so a new filter has to be named here as well
// as in the struct.
BOOST_DESCRIBE_STRUCT(ListBindingsQuery, (), (scope_kind))
ZARVO_JSON_RECORD(ListBindingsQuery)
ZARVO_JSON_RECORD_IMPL(ListBindingsQuery, .all_default = true)

// The records of one family and how they map to the shared binding.
struct PersonaSide {
  using Stored = models::persona::PersonaBinding;
  using View = models::persona::PersonaBindingView;
  using Create = models::persona::CreatePersonaBindingRequest;
  using Update = models::persona::UpdatePersonaBindingRequest;
  // A reference to the service's own family object, not a copy; it picks the family in each
  // service call the templates make.
  static constexpr const bindings::Family& family = bindings::kPersonaFamily;
  // The values are matched to the record's members by position, so the order here must follow the
  // declaration of Stored. Ids standing next to each other could be swapped without a compile
  // error.
  static Stored stored(const bindings::Binding& b) {
    return {b.binding_id, b.user_id, b.scope_kind, b.scope_id, b.bound_id, b.created_at};
  }
  // Unlike stored, this carries the names of the scope and of the bound persona, and leaves out
  // user_id.
  static View view(const bindings::BindingView& b) {
    return {b.binding_id, b.scope_kind, b.scope_id, b.scope_name, b.bound_id, b.bound_name, b.created_at};
  }
  // Returns a reference into the request body, which therefore has to outlive its use; the
  // templates keep the body in a local until the service call is done.
  static const Uuid& bound(const Create& c) { return c.persona_id; }
  static const Uuid& bound(const Update& u) { return u.persona_id; }
};

// The same shape as PersonaSide, with preset_id in place of persona_id. The templates use each of
// these names, so a Side that lacks one fails to compile once a handler that needs it is
// instantiated.
struct ToolPresetSide {
  using Stored = models::tool_preset::ToolPresetBinding;
  using View = models::tool_preset::ToolPresetBindingView;
  using Create = models::tool_preset::CreateToolPresetBindingRequest;
  using Update = models::tool_preset::UpdateToolPresetBindingRequest;
  static constexpr const bindings::Family& family = bindings::kToolPresetFamily;
  static Stored stored(const bindings::Binding& b) {
    return {b.binding_id, b.user_id, b.scope_kind, b.scope_id, b.bound_id, b.created_at};
  }
  static View view(const bindings::BindingView& b) {
    return {b.binding_id, b.scope_kind, b.scope_id, b.scope_name, b.bound_id, b.bound_name, b.created_at};
  }
  static const Uuid& bound(const Create& c) { return c.preset_id; }
  static const Uuid& bound(const Update& u) { return u.preset_id; }
};

// {"bindings": [...]}, written by hand: the list's only member around the family's views.
template <class Side>
http::Response list_for(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto query = http::read_query<ListBindingsQuery>(request.query);
  // An absent filter passes, and an unknown kind is refused before the service is asked, so a
  // mistyped value gives a 400 and not a list that looks empty.
  if (query.scope_kind && !bindings::is_scope_kind(*query.scope_kind))
    throw AppError::bad_request("invalid scope_kind '" + *query.scope_kind + "'");
  std::string body = "{\"bindings\":[";
  bool first = true;
  for (const auto& v : bindings::list_bindings(*pool, Side::family, caller.user_id, query.scope_kind)) {
    // The comma goes before each view but the first: no views give {"bindings":[]}, and two views
    // a and b give {"bindings":[a,b]}.
    if (!first) body += ',';
    first = false;
    body += platform::json::to_string(Side::view(v));
  }
  return http::Response::json(200, body + "]}");
}

template <class Side>
http::Response create_for(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto body = json_body<typename Side::Create>(request);
  // The service takes the kind as text, so the enum from the body is turned into its JSON tag, the
  // same spelling a client sends.
  const std::string kind(platform::json::enum_tag(body.scope_kind));
  return json_ok(Side::stored(
      bindings::create_binding(*pool, Side::family, caller.user_id, kind, body.scope_id, Side::bound(body))));
}

template <class Side>
http::Response update_for(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // The update passes on the binding's id and the new bound id but no scope, so moving a binding
  // to another scope takes a delete and a create.
  auto body = json_body<typename Side::Update>(request);
  return json_ok(
      Side::stored(bindings::update_binding(*pool, Side::family, caller.user_id, id, Side::bound(body))));
}

template <class Side>
http::Response delete_for(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // The family goes along with the id, as the path id alone does not tell the service which family
  // is meant.
  bindings::delete_binding(*pool, Side::family, caller.user_id, id);
  return http::Response::empty(204);
}

}  // namespace

namespace persona_bindings {

http::Response list_bindings(const AppState& state, http::Request& request) {
  return list_for<PersonaSide>(state, request);
}
http::Response create_binding(const AppState& state, http::Request& request) {
  return create_for<PersonaSide>(state, request);
}
http::Response update_binding(const AppState& state, http::Request& request) {
  return update_for<PersonaSide>(state, request);
}
http::Response delete_binding(const AppState& state, http::Request& request) {
  return delete_for<PersonaSide>(state, request);
}

// The paths differ from the tool preset ones while the handler names are the same; the enclosing
// namespace decides which Side a route reaches.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/persona-bindings", list_bindings);
  registry.add("POST", "/api/agent/persona-bindings", create_binding);
  registry.add("PATCH", "/api/agent/persona-bindings/{id}", update_binding);
  registry.add("DELETE", "/api/agent/persona-bindings/{id}", delete_binding);
}

}  // namespace persona_bindings

namespace tool_preset_bindings {

http::Response list_bindings(const AppState& state, http::Request& request) {
  return list_for<ToolPresetSide>(state, request);
}
http::Response create_binding(const AppState& state, http::Request& request) {
  return create_for<ToolPresetSide>(state, request);
}
http::Response update_binding(const AppState& state, http::Request& request) {
  return update_for<ToolPresetSide>(state, request);
}
http::Response delete_binding(const AppState& state, http::Request& request) {
  return delete_for<ToolPresetSide>(state, request);
}

// Must list the same methods as the persona registration for the two areas to stay twins; nothing
// in the code ties the two lists together.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/tool-preset-bindings", list_bindings);
  registry.add("POST", "/api/agent/tool-preset-bindings", create_binding);
  registry.add("PATCH", "/api/agent/tool-preset-bindings/{id}", update_binding);
  registry.add("DELETE", "/api/agent/tool-preset-bindings/{id}", delete_binding);
}

}  // namespace tool_preset_bindings

}  // namespace zarvo_backend::routes
