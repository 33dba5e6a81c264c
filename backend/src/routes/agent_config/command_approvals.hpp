#pragma once
// The routes of the queue of shell commands waiting for the user under
// /api/agent/command-approvals: list (optionally by status), read one, approve (runs the
// command inside the request and stages the files it changed) and reject with a reason.
// Every statement runs on the request's pool, scoped by the caller.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::command_approvals {

struct ListQuery {
  std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(ListQuery, (), (status))
ZARVO_JSON_RECORD(ListQuery)

platform::http::Response list_pending(const AppState& state, platform::http::Request& request);
platform::http::Response get_pending(const AppState& state, platform::http::Request& request);
platform::http::Response approve_and_execute(const AppState& state, platform::http::Request& request);
platform::http::Response reject_pending(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::command_approvals
