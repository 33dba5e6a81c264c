/*
 * Turns HTTP requests on a conversation's checklist into checklist_service calls and answers with
 * JSON. Each handler reads the path, then any body, then runs check_conversation, and touches the
 * items only after that. Handlers that write push ChecklistChanged once the store calls have
 * returned, so a throw on the way skips the event. Nothing is kept between requests: the pool and
 * the streams come from AppState.
 */
#include "routes/chat/agent_checklist.hpp"

#include "agent/streams.hpp"
#include "agent/types.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/conversations/checklist_service.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace checklist = services::checklist_service;
using error::AppError;
using platform::Uuid;
using zarvo_backend::agent::types::AgentEvent;

ZARVO_JSON_RECORD_IMPL(CreateChecklistItemRequest, .defaults = {"after_id"})
ZARVO_JSON_RECORD_IMPL(UpdateChecklistItemRequest, .all_default = true)

namespace {

// Captures of the single-item routes; the member names equal the {id} and {item_id} placeholders
// registered below.
struct ItemPath {
  Uuid id;
  Uuid item_id;
};
BOOST_DESCRIBE_STRUCT(ItemPath, (), (id, item_id))
ZARVO_JSON_RECORD(ItemPath)
ZARVO_JSON_RECORD_IMPL(ItemPath)

// Throws 404 "not found" unless the conversation is the caller's.
void check_conversation(const AppState& state, const http::Request& request, const Uuid& session_id) {
  auto user = auth::from_request_parts(request, state);
  // The loaded session is dropped: the call is made for its throw, which ends the handler before
  // an item is read or written.
  services::agent_session_service::get_session(*state.pool, session_id, user.user_id);
}

// The event is built without members, so it says that the list changed, not what changed.
void checklist_changed(const AppState& state, const Uuid& session_id) {
  state.streams->push_event(session_id, AgentEvent::ChecklistChanged{});
}

}  // namespace

http::Response get_checklist(const AppState& state, http::Request& request) {
  auto id = http::read_path<Uuid>(request.captures);
  check_conversation(state, request, id);
  return json_ok(checklist::list_items(*state.pool, id));
}

http::Response create_checklist_item(const AppState& state, http::Request& request) {
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<CreateChecklistItemRequest>(request);
  check_conversation(state, request, id);
  // The string that checked_item_text hands back is stored, not body.text itself.
  auto text = checklist::checked_item_text(body.text);
  auto item = checklist::add_item(*state.pool, id, text, body.after_id);
  checklist_changed(state, id);
  return json_ok(item);
}

http::Response update_checklist_item(const AppState& state, http::Request& request) {
  auto path = http::read_path<ItemPath>(request.captures);
  auto body = json_body<UpdateChecklistItemRequest>(request);
  check_conversation(state, request, path.id);
  // This tests presence, not value: position 0 or an empty text counts as given, and the text then
  // goes on to checked_item_text.
  if (!body.text && !body.position)
    throw AppError::bad_request("PATCH body must include at least one of `text` or `position`.");
  if (body.text) {
    auto text = checklist::checked_item_text(*body.text);
    if (!checklist::update_text(*state.pool, path.id, path.item_id, text))
      throw AppError::not_found("not found");
  }
  std::optional<checklist::ChecklistItem> item;
  if (body.position) {
    item = checklist::reorder_item(*state.pool, path.id, path.item_id, *body.position);
    if (!item) throw AppError::not_found("not found");
  } else {
    // update_text reports only success, so a text-only edit finds the item for its answer by
    // scanning the list. Moving out of an entry is fine, as the list is a temporary that ends with
    // the loop.
    for (auto& listed : checklist::list_items(*state.pool, path.id))
      if (listed.item_id == path.item_id) item = std::move(listed);
    if (!item) throw AppError::not_found("not found");
  }
  checklist_changed(state, path.id);
  return json_ok(*item);
}

http::Response delete_checklist_item(const AppState& state, http::Request& request) {
  auto path = http::read_path<ItemPath>(request.captures);
  check_conversation(state, request, path.id);
  // A second delete of the same item ends here with 404 and sends no event.
  if (!checklist::delete_item(*state.pool, path.id, path.item_id)) throw AppError::not_found("not found");
  checklist_changed(state, path.id);
  return http::Response::empty(204);
}

void register_checklist_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/conversations/{id}/checklist", get_checklist);
  registry.add("POST", "/api/agent/conversations/{id}/checklist", create_checklist_item);
  registry.add("PATCH", "/api/agent/conversations/{id}/checklist/{item_id}", update_checklist_item);
  registry.add("DELETE", "/api/agent/conversations/{id}/checklist/{item_id}", delete_checklist_item);
}

}  // namespace zarvo_backend::routes::agent
