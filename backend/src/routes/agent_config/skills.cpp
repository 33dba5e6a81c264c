/*
 * Maps the skill routes onto user_skill_service, with the caller's id and the request's pool in
 * each call. Create, read, update and delete work on stored skills by id, while the sync route
 * takes a folder path and passes it on with the roots allowed for that caller. Bodies and path ids
 * are read before the service is called, so a request that fails there changes nothing.
 */
#include "routes/agent_config/skills.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/agent_config/skill.hpp"
#include "platform/pg.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/user_skill_service.hpp"

namespace zarvo_backend::routes::skills {

namespace http = platform::http;
namespace service = services::user_skill_service;
namespace model = models::skill;
using platform::Uuid;

http::Response list_skills(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(service::list_skills(*pool, caller.user_id));
}

http::Response create_skill(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto body = json_body<model::CreateSkillRequest>(request);
  // json_ok answers 200, for a new skill too; clients get no 201 here.
  return json_ok(service::create_skill(*pool, caller.user_id, body));
}

http::Response get_skill(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(service::get_skill(*pool, caller.user_id, id));
}

http::Response update_skill(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::UpdateSkillRequest>(request);
  return json_ok(service::update_skill(*pool, caller.user_id, id, body));
}

http::Response delete_skill(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // Whatever the service reports short of an exception ends in the same 204, so deleting an id
  // twice can look the same to the client both times.
  service::delete_skill(*pool, caller.user_id, id);
  return http::Response::empty(204);
}

http::Response sync_skills_from_fs(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto body = json_body<model::SyncFsRequest>(request);
  // The roots are looked up on each request for the same caller and pool as the sync. The path
  // comes from the client, so the roots have to go along with it for the service to have something
  // to hold it against.
  auto roots = service::allowed_skill_roots(*pool, caller.user_id);
  return json_ok(service::sync_skill_folder(*pool, caller.user_id, body.folder_path, roots));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/skills", list_skills);
  registry.add("POST", "/api/agent/skills", create_skill);
  registry.add("GET", "/api/agent/skills/{id}", get_skill);
  registry.add("PATCH", "/api/agent/skills/{id}", update_skill);
  registry.add("DELETE", "/api/agent/skills/{id}", delete_skill);
  // Cannot be mistaken for a skill id: the path has two segments after skills, and no POST is
  // registered on /skills/{id}.
  registry.add("POST", "/api/agent/skills/sync/fs", sync_skills_from_fs);
}

}  // namespace zarvo_backend::routes::skills
