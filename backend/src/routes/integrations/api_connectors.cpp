// The API connector routes and the connector registry route.
#include "routes/integrations/api_connectors.hpp"
#include "long_work.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <memory>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/connectors/connector_registry_service.hpp"

namespace zarvo_backend::routes::api_connectors {

namespace http = platform::http;
namespace ac = models::api_connector;
namespace store = services::api_connector_service;
namespace executor = services::api_connector_executor;
using error::AppError;
using platform::Uuid;

// The list sits in a named member instead of being the answer itself, and the other list answers
// here follow the same pattern.
struct ConnectorListResponse {
  std::vector<ac::ApiConnector> connectors;
};
// Boost.Describe sees only the members named in this list. A field added to the struct must be
// added here as well, or code that walks the description will pass over it.
BOOST_DESCRIBE_STRUCT(ConnectorListResponse, (), (connectors))
ZARVO_JSON_RECORD(ConnectorListResponse)
ZARVO_JSON_RECORD_IMPL(ConnectorListResponse)

struct ConnectorRunListResponse {
  std::vector<ac::ConnectorRun> runs;
};
// The pattern in this part of the code is a struct, its described members, then the declaring and
// the implementing record macro, all in that order for one type.
BOOST_DESCRIBE_STRUCT(ConnectorRunListResponse, (), (runs))
ZARVO_JSON_RECORD(ConnectorRunListResponse)
ZARVO_JSON_RECORD_IMPL(ConnectorRunListResponse)

struct RunConnectorResponse {
  Uuid run_id;
};
BOOST_DESCRIBE_STRUCT(RunConnectorResponse, (), (run_id))
ZARVO_JSON_RECORD(RunConnectorResponse)
ZARVO_JSON_RECORD_IMPL(RunConnectorResponse)

struct RowOriginResponse {
  // The optional lets the route answer in the same shape whether or not the service has an origin
  // to report for the row.
  std::optional<ac::ConnectorOriginInfo> origin;
};
BOOST_DESCRIBE_STRUCT(RowOriginResponse, (), (origin))
ZARVO_JSON_RECORD(RowOriginResponse)
ZARVO_JSON_RECORD_IMPL(RowOriginResponse)

struct RunsQuery {
  // This initial value is what a request without a limit ends up with, which is why the record
  // macro below names the same member under defaults. For example, ?limit=20 asks the service for
  // 20 runs, while no limit asks for kDefaultRunLimit.
  std::int64_t limit = store::kDefaultRunLimit;
};
BOOST_DESCRIBE_STRUCT(RunsQuery, (), (limit))
ZARVO_JSON_RECORD(RunsQuery)
ZARVO_JSON_RECORD_IMPL(RunsQuery, .defaults = {"limit"})

namespace {

// The dry-run sample of the route and of the agent's preview tool.
constexpr std::size_t kPreviewSample = 10;

// Gives the acting user's id, which every query here is scoped by. Each handler in this namespace
// calls it first, before it reads the path, the query or the body.
Uuid caller(const AppState& state, http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

// Builds the executor's outbound settings while the handler still runs. The deferred tasks capture
// the result by value, so they carry the allow setting with them and need no reference to
// AppState.
executor::Outbound outbound_of(const AppState& state) {
  executor::Outbound outbound;
  outbound.policy.allow = state.outbound_allow;
  return outbound;
}

}  // namespace

http::Response list_connectors(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  return json_ok(ConnectorListResponse{store::list_connectors(*state.pool, user)});
}

// The owner is passed as a separate argument taken from the authenticated request, so the stored
// connector belongs to the caller and not to someone named by the body.
http::Response create_connector(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto body = json_body<ac::CreateConnectorRequest>(request);
  return json_ok(store::create_connector(*state.pool, user, body));
}

// Takes the same body as the create route, so a form can be tried before it is saved. Identity and
// body are both settled here in the handler, and only the executor's work goes into the task.
http::Response preview_connector(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  // The request is turned into a connector object in memory for this user. It is moved into the
  // task below, which then owns it after the handler has returned.
  auto connector = json_body<ac::CreateConnectorRequest>(request).to_transient_feed(user);
  // A client that leaves stops the dry run: nothing of it is kept.
  return http::defer_to(
      long_work::connectors(), http::OnLeave::Stop,
      [pool = state.pool, outbound = outbound_of(state), user,
       connector = std::move(connector)](std::stop_token stop) {
        // The stop token is handed on because this task is started with OnLeave::Stop; without it
        // the executor would have no way to notice that the client has gone. At most the sample
        // size of 10 is requested.
        return json_ok(executor::preview_connector(user, connector, kPreviewSample, *pool, outbound, stop));
      });
}

http::Response get_connector(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(store::get_connector(*state.pool, user, id));
}

// The id comes from the path and the changes from the body, so the path alone decides which
// connector is edited.
http::Response update_connector(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<ac::UpdateConnectorRequest>(request);
  return json_ok(store::update_connector(*state.pool, user, id, body));
}

http::Response delete_connector(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  // The call's result is not examined, so only an exception can keep the handler from answering
  // 204 with an empty body.
  store::delete_connector(*state.pool, user, id);
  return http::Response::empty(204);
}

// Unlike the preview, this captures just the two ids and no connector definition, so what runs is
// the connector the service finds under that id for that user.
http::Response run_connector(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  // The run is recorded whatever the client does: one that leaves reads the outcome from the
  // run list later, so its leaving does not stop the run.
  return http::defer_to(
      long_work::connectors(), http::OnLeave::RunOn,
      [pool = state.pool, outbound = outbound_of(state), user, id](std::stop_token) {
        // The run id goes out only once run_connector has returned, so a client that stays
        // connected waits for that call to end. The task's stop token is left unnamed because the
        // run is meant to carry on regardless.
        return json_ok(RunConnectorResponse{executor::run_connector(*pool, user, id, outbound)});
      });
}

http::Response list_runs(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto query = http::read_query<RunsQuery>(request.query);
  // Both the user and the connector id go to the service along with the limit, so the list is
  // asked for one connector of one owner.
  return json_ok(ConnectorRunListResponse{store::list_runs(*state.pool, user, id, query.limit)});
}

// The captured id is that of a row, not of a connector, although the route lies under the
// connector prefix.
http::Response get_row_connector_origin(const AppState& state, http::Request& request) {
  const auto user = caller(state, request);
  const auto row_id = http::read_path<Uuid>(request.captures);
  return json_ok(RowOriginResponse{store::get_row_origin(*state.pool, user, row_id)});
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/api-connectors", list_connectors);
  registry.add("POST", "/api/api-connectors", create_connector);
  // No POST is registered on the plain {id} path, so the word preview cannot be taken for a
  // connector id here.
  registry.add("POST", "/api/api-connectors/preview", preview_connector);
  registry.add("GET", "/api/api-connectors/{id}", get_connector);
  registry.add("PATCH", "/api/api-connectors/{id}", update_connector);
  registry.add("DELETE", "/api/api-connectors/{id}", delete_connector);
  registry.add("POST", "/api/api-connectors/{id}/run", run_connector);
  registry.add("GET", "/api/api-connectors/{id}/runs", list_runs);
  // This pattern and {id}/runs both have two parts after the prefix. They could overlap only on
  // row-origin/runs, where neither row-origin nor runs is a UUID, so real ids do not collide.
  registry.add("GET", "/api/api-connectors/row-origin/{row_id}", get_row_connector_origin);
}

}  // namespace zarvo_backend::routes::api_connectors

namespace zarvo_backend::routes::connectors {

namespace http = platform::http;
namespace registry_service = services::connector_registry_service;

// Uses the same member name as ConnectorListResponse, but its elements are registry entries and
// not full API connectors, so the two answers are not interchangeable.
struct ConnectorRegistryResponse {
  std::vector<registry_service::RegistryConnector> connectors;
};
BOOST_DESCRIBE_STRUCT(ConnectorRegistryResponse, (), (connectors))
ZARVO_JSON_RECORD(ConnectorRegistryResponse)
ZARVO_JSON_RECORD_IMPL(ConnectorRegistryResponse)

struct RegistryQuery {
  // Left empty when the client does not filter, and it is kept apart from the checked value that
  // list_registry passes on.
  std::optional<std::string> kind;
};
BOOST_DESCRIBE_STRUCT(RegistryQuery, (), (kind))
ZARVO_JSON_RECORD(RegistryQuery)
ZARVO_JSON_RECORD_IMPL(RegistryQuery)

http::Response list_registry(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state).user_id;
  const auto query = http::read_query<RegistryQuery>(request.query);
  // Stays empty for both a missing and a blank kind, which means no filter. As examples, a kind of
  // "  " lists without a filter, " mcp " filters on mcp, and "API" is refused because the
  // comparison is case-sensitive.
  std::optional<std::string> kind;
  if (query.kind) {
    const std::string trimmed(platform::text::trim(*query.kind));
    if (!trimmed.empty()) {
      if (trimmed != "api" && trimmed != "mcp")
        throw error::AppError::bad_request("unknown connector kind '" + trimmed +
                                           "' \u2014 expected 'api' or 'mcp'");
      // The trimmed text is passed on, not the raw parameter, so the service receives exactly api
      // or mcp.
      kind = trimmed;
    }
  }
  return json_ok(ConnectorRegistryResponse{registry_service::list_registry(*state.pool, user, kind)});
}

// This is a separate function from the one in the api_connectors namespace, and neither calls the
// other. Both must be called at start-up for all routes here to exist.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/connectors", list_registry);
}

}  // namespace zarvo_backend::routes::connectors
