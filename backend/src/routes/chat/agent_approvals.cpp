/*
 * Decides a pending change for the caller and leaves the outcome in the conversation named by the
 * path. An approval tries the id among the entity changes and, only when that reports not found,
 * among the file changes; a rejection goes straight to the entity changes. Decisions and failure
 * messages pass through write_into_conversation, which logs and drops its own errors, so a record
 * can be lost without altering the HTTP answer. A failure message is written before the error goes
 * on to the caller.
 */
#include "routes/chat/agent_approvals.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "models/filesystem.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/chat/agent_chat.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
namespace entity_changes = services::pending_change_service;
namespace file_changes = services::pending_filesystem_change_service;
using error::AppError;
using platform::Uuid;

// A request may omit the two fields listed here and then gets the struct's initial values, Keep
// and no folder list. change_id is not listed, so it has to be sent.
ZARVO_JSON_RECORD_IMPL(ApproveRejectRequest, .defaults = {"verification_action", "fs_write_roots"})

namespace {

constexpr std::string_view kTarget = "zarvo_backend::routes::agent";

// The display text of a failure, as the agent reads it in the failure message.
std::string display_of(const std::exception& e) {
  // The order of the casts picks the wording: an AppError speaks for itself, a database error is
  // wrapped as one, and whatever is left is shown as an internal error built from what().
  if (auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  if (auto* db = dynamic_cast<const pg::Error*>(&e)) return AppError::database(*db).display();
  return AppError::internal(e.what()).display();
}

// Runs `write` only when the conversation is the caller's; a failure is logged and dropped.
void write_into_conversation(const AppState& state, const Uuid& session_id, const Uuid& user_id,
                             std::function<void(pg::Pool&)> write) {
  try {
    // Called for its throw alone: a conversation that is not the caller's ends here, before the
    // write is handed over.
    store::get_session(*state.pool, session_id, user_id);
    store::write_after(*state.pool, session_id, "approval record", std::move(write));
  } catch (const std::exception& e) {
    log::warn(kTarget, "approval record not written into conversation {}: {}", session_id.str(), e.what());
  }
}

void record_decision(const AppState& state, const Uuid& session_id, const Uuid& user_id,
                     const Uuid& change_id, bool approved) {
  store::StepFields step;
  step.tool_input =
      json::object{{"action", approved ? "approved" : "rejected"}, {"change_id", change_id.str()}};
  step.content = approved ? "User approved pending change" : "User rejected pending change";
  step.pending_change_ids = std::vector<Uuid>{change_id};
  write_into_conversation(state, session_id, user_id, [session_id, step](pg::Pool& pool) {
    store::record_step(pool, session_id, "user_approval", step);
  });
}

void save_failure(const AppState& state, const Uuid& session_id, const Uuid& user_id, const Uuid& change_id,
                  const std::string& text) {
  write_into_conversation(state, session_id, user_id, [session_id, change_id, text](pg::Pool& pool) {
    store::save_message(pool, session_id, "user", json::array{json::object{{"type", "text"}, {"text", text}}},
                        std::nullopt, std::vector<Uuid>{change_id});
  });
}

std::string entity_failure_text(pg::Pool& pool, const Uuid& user_id, const Uuid& change_id,
                                const std::string& reason) {
  std::string text = "[approval failed] Your proposed `";
  // The detail only enriches the message. If its lookup throws, the text still goes out with a
  // placeholder for the change type and without the tool call and entity type, so the agent gets
  // the reason in any case.
  std::optional<models::orchestration::PendingChangeDetail> detail;
  try {
    detail = entity_changes::get_pending_change(pool, user_id, change_id);
  } catch (const std::exception&) {
  }
  text += detail ? detail->change_type : "<unknown>";
  text += "` change (pending_change_id `" + change_id.str() + "`)";
  if (detail) {
    if (detail->triggering_tool_call_id) text += " (tool_use `" + *detail->triggering_tool_call_id + "`)";
    if (!detail->entity_type_name.empty()) text += " on `" + detail->entity_type_name + "`";
  }
  return text + " could not be applied. Reason: " + reason + ". Please adjust your payload and retry.";
}

// The parent folder of each path, each once; none for a path without one.
std::vector<std::string> parent_folders(const models::filesystem::PendingFilesystemChange& change) {
  std::vector<std::string> roots;
  // A change without a destination puts a null pointer in the list, which the loop skips. A move
  // from /a/x.txt to /a/y.txt yields /a once, a move to /b/x.txt yields /a and /b, and a bare
  // x.txt has an empty parent and adds nothing.
  for (const auto* path : {&change.path, change.to_path ? &*change.to_path : nullptr}) {
    if (!path) continue;
    auto parent = std::filesystem::path(*path).parent_path().string();
    if (!parent.empty() && std::find(roots.begin(), roots.end(), parent) == roots.end())
      roots.push_back(parent);
  }
  return roots;
}

std::string approved_answer(const Uuid& change_id, std::size_t conflicts) {
  json::object answer;
  answer["change_id"] = change_id.str();
  answer["conflicts"] = conflicts;
  answer["status"] = "approved";
  return json::serialize(answer);
}

}  // namespace

http::Response approve_change_with_step(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<ApproveRejectRequest>(request);
  const Uuid& change = body.change_id;

  try {
    auto approved = entity_changes::approve_change(*pool, caller.user_id, change, body.verification_action);
    // A failed record does not reach the handlers below, since write_into_conversation catches it;
    // the approval stays a success.
    record_decision(state, id, caller.user_id, change, true);
    return http::Response::json(200, approved_answer(change, approved.conflicts.size()));
  } catch (const AppError& e) {
    // NotFound is read as an id that names no entity change: nothing is written and control runs
    // on to the file changes. Any other kind is told to the agent and rethrown.
    if (e.kind() != AppError::Kind::NotFound) {
      save_failure(state, id, caller.user_id, change,
                   entity_failure_text(*pool, caller.user_id, change, e.display()));
      throw;
    }
  } catch (const std::exception& e) {
    save_failure(state, id, caller.user_id, change,
                 entity_failure_text(*pool, caller.user_id, change, display_of(e)));
    throw;
  }

  models::filesystem::PendingFilesystemChange file;
  try {
    // The id has now failed as both kinds of change, so the caller gets not found whatever the
    // lookup threw, and no message is left for the agent.
    file = file_changes::get(*pool, caller.user_id, change);
  } catch (const std::exception&) {
    throw AppError::not_found("not found");
  }
  // Only an absent list falls back to the parent folders. An empty list counts as sent and goes
  // through usable_roots like any other.
  auto roots =
      body.fs_write_roots ? platform::path_scope::usable_roots(*body.fs_write_roots) : parent_folders(file);
  auto tell_agent = [&](const std::string& reason) {
    save_failure(state, id, caller.user_id, change,
                 "[approval failed] Your proposed filesystem change (pending_change_id `" + change.str() +
                     "`) could not be applied. Reason: " + reason +
                     ". Please adjust your payload and retry.");
  };
  models::filesystem::PendingFilesystemChange decided;
  try {
    // The apply can fail by throwing or by returning a change whose status is not "applied". Both
    // need tell_agent; the second is handled after the try, so its conflict is not caught here and
    // reported twice.
    decided = file_changes::approve_and_apply(*pool, caller.user_id, change, roots, body.verification_action);
  } catch (const std::exception& e) {
    tell_agent(display_of(e));
    throw;
  }
  // A refused apply is recorded as "failed": the caller hears it, not "approved".
  if (decided.status != "applied") {
    const std::string reason = decided.failure_reason.value_or("unknown reason");
    tell_agent(reason);
    throw AppError::conflict("The change could not be applied: " + reason);
  }
  return http::Response::json(200, approved_answer(change, 0));
}

http::Response reject_change_with_step(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<ApproveRejectRequest>(request);
  // Throws before anything is recorded, so the step exists only for a rejection that took effect.
  // The other two fields of the body play no part here.
  entity_changes::reject_change(*pool, caller.user_id, body.change_id);
  record_decision(state, id, caller.user_id, body.change_id, false);
  json::object answer;
  answer["change_id"] = body.change_id.str();
  answer["status"] = "rejected";
  return http::Response::json(200, json::serialize(answer));
}

void register_approval_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/agent/conversations/{id}/approve-change", approve_change_with_step);
  registry.add("POST", "/api/agent/conversations/{id}/reject-change", reject_change_with_step);
}

}  // namespace zarvo_backend::routes::agent
