/*
 * Serves three edits to the scope of an existing conversation: extending it by entity types,
 * setting the mode of one type, and setting its paths. Each handler stores the edit, refreshes the
 * live prompt, records a step and answers from what the store returned. Recording is best effort:
 * a failure caught there is logged, and the edit stands. The store calls go through the state's
 * own pool, while the refresh is given both that pool and the request's.
 */
#include "routes/conversations/agent_scope.hpp"

#include <boost/json.hpp>

#include "agent/turns/conversation_refresh.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"

namespace zarvo_backend::routes::agent {

namespace turns = zarvo_backend::agent::turns;

namespace http = platform::http;
namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
using error::AppError;
using platform::Uuid;

// Only `mode` has a default here: an extension sent without it is ReadWrite, the initial value of
// the member.
ZARVO_JSON_RECORD_IMPL(ExtendScopeRequest, .defaults = {"mode"})
ZARVO_JSON_RECORD_IMPL(SetScopeModeRequest)
ZARVO_JSON_RECORD_IMPL(SetPathScopeRequest, .all_default = true)

namespace {

constexpr std::string_view kScopeTarget = "zarvo_backend::routes::agent";

// Keeps order and duplicates; an empty list becomes an empty array, not null.
json::array uuid_strings(const std::vector<Uuid>& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id.str());
  return out;
}

json::array strings(const std::vector<std::string>& texts) {
  return json::array(texts.begin(), texts.end());
}

// Takes `input` and `content` by value so that they can be moved into the step. Callers need no
// error handling of their own for standard exceptions thrown here.
void record(const AppState& state, const Uuid& session_id, std::string_view type, json::object input,
            std::string content) {
  try {
    store::StepFields step;
    step.tool_input = std::move(input);
    step.content = std::move(content);
    // The closure owns its id, type and step. `type` is a view into the caller's text, so it is
    // copied into a string; the closure then holds no reference to this call's arguments, whenever
    // it is run.
    store::write_after(*state.pool, session_id, "scope step",
                       [session_id, type = std::string(type), step](pg::Pool& pool) {
                         store::record_step(pool, session_id, type, step);
                       });
  } catch (const std::exception& e) {
    log::warn(kScopeTarget, "scope step of conversation {} not recorded: {}", session_id.str(), e.what());
  }
}

// The mode is the one the request asked for, while both type lists are the complete stored scope
// after the edit. A Boost.JSON object keeps insertion order, so the order of these assignments is
// the order of the members in the answer.
http::Response scope_answer(std::string_view status, std::string_view mode,
                            const store::ExtendedScope& scope) {
  json::object answer;
  answer["input_entity_type_ids"] = uuid_strings(scope.input_entity_type_ids);
  answer["mode"] = mode;
  answer["output_entity_type_ids"] = uuid_strings(scope.output_entity_type_ids);
  answer["status"] = status;
  return http::Response::json(200, json::serialize(answer));
}

}  // namespace

namespace {

// Must follow the store call in each handler, because the prompt is to reflect the new scope. The
// last argument is the same no-gateway condition under which conversations are created.
void refresh_live(const AppState& state, pg::Pool& pool, const Uuid& user_id, const Uuid& session_id) {
  turns::refresh_live_prompt(*state.pool, pool, user_id, session_id, !state.gateway);
}

}  // namespace

http::Response extend_scope(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<ExtendScopeRequest>(request);
  auto scope = store::extend_session_scope(*state.pool, caller.user_id, id, body.entity_type_ids, body.mode);
  refresh_live(state, *pool, caller.user_id, id);
  // One text form of the mode is shared by the step's input, its message and the answer, so the
  // three agree.
  const std::string mode(platform::json::enum_tag(body.mode));
  // The step holds the ids as requested, the answer the whole resulting scope. Two ids give "User
  // extended scope with 2 entity type(s)" followed by the mode in brackets; the number counts the
  // request's entries, whether or not a type was in scope before.
  record(state, id, "scope_extension",
         {{"added_entity_type_ids", uuid_strings(body.entity_type_ids)}, {"mode", mode}},
         "User extended scope with " + std::to_string(body.entity_type_ids.size()) + " entity type(s) [" +
             mode + "]");
  return scope_answer("extended", mode, scope);
}

http::Response patch_scope_mode(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<SetScopeModeRequest>(request);
  // Concerns exactly one entity type, and its mode is a ScopeAssignment, not the ExtendMode of an
  // extension.
  auto scope = store::set_session_scope_mode(*state.pool, caller.user_id, id, body.entity_type_id, body.mode);
  refresh_live(state, *pool, caller.user_id, id);
  const std::string mode(platform::json::enum_tag(body.mode));
  const std::string type = body.entity_type_id.str();
  record(state, id, "scope_assignment", {{"entity_type_id", type}, {"mode", mode}},
         "User set scope of " + type + " to [" + mode + "]");
  return scope_answer("ok", mode, scope);
}

http::Response patch_path_scope(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<SetPathScopeRequest>(request);
  // Only input files and folders count for this check; write folders alone do not satisfy it. It
  // runs before the store call, so a rejected request changes nothing.
  if (body.scope_to_paths && body.input_files.empty() && body.input_folders.empty())
    throw AppError::bad_request(
        "scope_to_paths requires at least one "
        "input_files or input_folders entry");
  // The outer optional tells whether the member was sent, the inner one whether it was null.
  // Absent gives `set_primary` false; null gives true with an empty `primary`; " docs " gives true
  // with "docs", provided "docs" is among the input folders. A blank string ends up like null.
  const bool set_primary = body.primary_folder.has_value();
  std::optional<std::string> primary;
  if (set_primary && *body.primary_folder) {
    auto trimmed = platform::text::trim(**body.primary_folder);
    if (!trimmed.empty()) {
      // The trimmed name is compared with the folders of this same request, exactly as they were
      // sent, not with those stored earlier.
      if (std::find(body.input_folders.begin(), body.input_folders.end(), trimmed) ==
          body.input_folders.end())
        throw AppError::bad_request("primary_folder must be one of the conversation's scoped folders");
      primary = std::string(trimmed);
    }
  }
  // `set_primary` has to go along with `primary`: an empty `primary` alone could not tell "keep
  // the stored folder" from "clear it".
  auto paths = store::set_session_paths(*state.pool, caller.user_id, id, body.input_files, body.input_folders,
                                        body.scope_to_paths, body.write_folders, set_primary, primary);
  refresh_live(state, *pool, caller.user_id, id);
  // Built from the returned paths, not from the body, so write folders the request left out are
  // recorded with their stored value. One file, two folders, no write folders and the flag set
  // read "1 file(s), 2 folder(s), 0 writable, restricted=true". A missing primary folder is
  // written as null.
  record(
      state, id, "path_scope_update",
      {{"input_files", strings(paths.input_files)},
       {"input_folders", strings(paths.input_folders)},
       {"write_folders", strings(paths.write_folders)},
       {"scope_to_paths", paths.scope_to_paths},
       {"primary_folder", paths.primary_folder ? json::value(*paths.primary_folder) : json::value(nullptr)}},
      "User updated path scope: " + std::to_string(paths.input_files.size()) + " file(s), " +
          std::to_string(paths.input_folders.size()) + " folder(s), " +
          std::to_string(paths.write_folders.size()) +
          " writable, restricted=" + (paths.scope_to_paths ? "true" : "false"));
  // The primary folder is recorded in the step but is not part of this answer.
  json::object answer;
  answer["input_files"] = strings(paths.input_files);
  answer["input_folders"] = strings(paths.input_folders);
  answer["scope_to_paths"] = paths.scope_to_paths;
  answer["status"] = "ok";
  answer["write_folders"] = strings(paths.write_folders);
  return http::Response::json(200, json::serialize(answer));
}

void register_scope_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/agent/conversations/{id}/extend-scope", extend_scope);
  registry.add("PATCH", "/api/agent/conversations/{id}/scope", patch_scope_mode);
  registry.add("PATCH", "/api/agent/conversations/{id}/paths", patch_path_scope);
}

}  // namespace zarvo_backend::routes::agent
