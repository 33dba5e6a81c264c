#include "routes/agent_config/command_approvals.hpp"

#include <boost/json/value.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "automation/agent_config/command_approval_run.hpp"
#include "connection_registry.hpp"
#include "long_work.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json_record.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/chat/agent_chat.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"

namespace zarvo_backend::routes::command_approvals {

ZARVO_JSON_RECORD_IMPL(ListQuery, .all_default = true)

namespace http = platform::http;
namespace service = services::pending_command_approval_service;
namespace model = models::workflow;
using platform::Uuid;

http::Response list_pending(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto query = http::read_query<ListQuery>(request.query);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(service::list_pending(*pool, caller.user_id, query.status));
}

http::Response get_pending(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(service::get(*pool, id, caller.user_id));
}

http::Response approve_and_execute(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::ApproveCommandApprovalRequest>(request);
  // The client names the roots, as it does for a chat turn: only existing absolute folders count.
  std::optional<std::vector<std::string>> roots;
  if (body.fs_write_roots) roots = platform::path_scope::usable_roots(*body.fs_write_roots);
  auto pool = connection_registry::db_pool(request, state);
  // The command runs (up to its time limit) in a task of its own, never in this handler's slot;
  // its result answers once it has run. A client that leaves does not stop it: the outcome is
  // stored on the approval either way.
  // The approved command runs on once the client leaves; its waits stop only with the program.
  return http::defer_to(
      long_work::general(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, id, roots = std::move(roots),
       auto_approve = body.auto_approve, outside_sandbox = body.outside_sandbox](std::stop_token stop) {
        return json_ok(service::approve_and_execute(*pool, user_id, id, roots, auto_approve, outside_sandbox,
                                                    {.stop = stop}));
      });
}

http::Response reject_pending(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = http::read_json_body<boost::json::value>(request.header("content-type"), request.body);
  std::optional<std::string> reason;
  if (const auto* object = body.if_object())
    if (const auto* text = object->if_contains("reason"); text && text->is_string())
      reason = std::string(text->get_string());
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(service::reject(*pool, caller.user_id, id, reason));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/command-approvals", list_pending);
  registry.add("GET", "/api/agent/command-approvals/{id}", get_pending);
  registry.add("POST", "/api/agent/command-approvals/{id}/approve", approve_and_execute);
  registry.add("POST", "/api/agent/command-approvals/{id}/reject", reject_pending);
}

}  // namespace zarvo_backend::routes::command_approvals
