/*
 * These handlers answer questions about stored conversations and pass what the services return to
 * json_ok. The list is narrowed by the caller's user id, while the routes that name a conversation
 * first go through owned_conversation, which throws unless it is the caller's. The two snapshot
 * routes share snapshot_of_path, which also ties the snapshot to the conversation in the path.
 * Free text from the query string is made valid UTF-8 before it is trimmed, split or searched.
 */
#include "routes/conversations/agent.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "services/conversations/agent_iteration_snapshot_service.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
namespace store = services::agent_session_service;
namespace snapshots = services::agent_iteration_snapshot_service;
using platform::Uuid;

ZARVO_JSON_RECORD_IMPL(ListHistoryQuery)
ZARVO_JSON_RECORD_IMPL(MessageHitsQuery)
ZARVO_JSON_RECORD_IMPL(CostQuery)
ZARVO_JSON_RECORD_IMPL(SnapshotToolsAnswer)

namespace {

struct SnapshotPath {
  Uuid id;
  Uuid snapshot_id;
};
BOOST_DESCRIBE_STRUCT(SnapshotPath, (), (id, snapshot_id))
ZARVO_JSON_RECORD(SnapshotPath)
ZARVO_JSON_RECORD_IMPL(SnapshotPath)

// The caller's user id, once the path's conversation is known to be the caller's.
Uuid owned_conversation(const AppState& state, const http::Request& request, const Uuid& session_id) {
  auto user = auth::from_request_parts(request, state);
  // Called for its exception alone: the services further down are often given just the
  // conversation id and would not notice a foreign one.
  store::get_session(*state.pool, session_id, user.user_id);
  return user.user_id;
}

// Query text as UTF-8: a decoded query string can hold any bytes, and ill-formed sequences are
// read as U+FFFD, as form decoding does.
std::string utf8_text(const std::string& text) {
  return platform::text::is_valid_utf8(text) ? text : platform::text::from_utf8_lossy(text);
}
// Keeps an absent parameter apart from an empty one: nullopt stays nullopt, and "" stays "".
std::optional<std::string> utf8_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return utf8_text(*text);
}

// For the routes whose only placeholder is {id}; those with a snapshot id read SnapshotPath
// instead.
Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

// The snapshot of the path, when it belongs to the path's conversation.
template <class Find>
snapshots::SnapshotFull snapshot_of_path(const AppState& state, const http::Request& request, Find find) {
  // The lookup is a parameter so that both snapshot routes pass through the same checks, whichever
  // row they need.
  auto path = http::read_path<SnapshotPath>(request.captures);
  owned_conversation(state, request, path.id);
  // The lookup gets no conversation id, so the comparison below is what stops a caller from naming
  // their own conversation A together with a snapshot of conversation B. A mismatch gives the same
  // 404 as a missing snapshot.
  auto snapshot = find(*state.pool, path.snapshot_id);
  if (!snapshot || snapshot->session_id != path.id) throw error::AppError::not_found("not found");
  return std::move(*snapshot);
}

}  // namespace

http::Response list_conversations(const AppState& state, http::Request& request) {
  auto user = auth::from_request_parts(request, state);
  auto query = http::read_query<ListHistoryQuery>(request.query);
  // These are the text members of the query; the remaining two are a Uuid and a bool and need no
  // repair.
  for (auto* text : {&query.q, &query.status, &query.entry_point, &query.after, &query.sort})
    *text = utf8_text(*text);
  store::ConversationListQuery list;
  // A q made of blanks sets the search to an empty string instead of leaving it unset.
  if (query.q) list.search = std::string(platform::text::trim(*query.q));
  if (query.status) {
    std::string_view rest = *query.status;
    // Cuts off one piece per round and drops blank ones. With "a, ,b" the rounds see "a", then a
    // blank, then "b", so the statuses are "a" and "b". The last piece has no comma: substr up to
    // npos takes the whole rest, and the loop ends after it has been added.
    while (true) {
      auto comma = rest.find(',');
      auto piece = platform::text::trim(rest.substr(0, comma));
      if (!piece.empty()) list.statuses.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  list.include_workers = query.include_workers.value_or(false);
  list.entry_point = query.entry_point;
  list.entry_point_id = query.entry_point_id;
  list.cursor = query.after;
  // The match is exact after trimming: " created " counts, while "Created", any other word or no
  // sort at all leaves the flag false.
  list.sort_by_created = query.sort && platform::text::trim(*query.sort) == "created";
  return json_ok(store::search_or_list_conversations(*state.pool, user.user_id, list));
}

http::Response list_conversation_message_hits(const AppState& state, http::Request& request) {
  auto id = path_id(request);
  auto query = http::read_query<MessageHitsQuery>(request.query);
  // Checked ahead of the blank-search shortcut, so a foreign conversation gives an error even when
  // there is nothing to search for.
  owned_conversation(state, request, id);
  const std::string text = utf8_text(query.q);
  auto search = platform::text::trim(text);
  // A blank search answers with an empty list and runs no message query.
  if (search.empty()) return json_ok(std::vector<store::ConversationMessageHit>{});
  return json_ok(store::search_session_messages(*state.pool, id, search));
}

http::Response get_steps(const AppState& state, http::Request& request) {
  auto id = path_id(request);
  owned_conversation(state, request, id);
  return json_ok(store::load_steps(*state.pool, id));
}

http::Response list_workers(const AppState& state, http::Request& request) {
  auto id = path_id(request);
  auto user_id = owned_conversation(state, request, id);
  return json_ok(store::list_workers_for_session(*state.pool, user_id, id));
}

http::Response get_conversation_cost(const AppState& state, http::Request& request) {
  auto id = path_id(request);
  auto query = http::read_query<CostQuery>(request.query);
  auto user_id = owned_conversation(state, request, id);
  // Without the parameter only this conversation is asked for, not its descendants.
  return json_ok(store::aggregate_cost(*state.pool, id, user_id, query.include_descendants.value_or(false)));
}

http::Response list_snapshots(const AppState& state, http::Request& request) {
  auto id = path_id(request);
  owned_conversation(state, request, id);
  return json_ok(snapshots::list_for_session(*state.pool, id));
}

http::Response get_snapshot(const AppState& state, http::Request& request) {
  return json_ok(snapshot_of_path(state, request, snapshots::find_snapshot));
}

http::Response get_snapshot_tools(const AppState& state, http::Request& request) {
  // The row found here is the snapshot that stores the tools, which need not be the one in the
  // path. The answer therefore carries the owner's iteration and id, and the conversation check
  // applies to the owner.
  auto owner = snapshot_of_path(state, request, snapshots::find_tools_owner);
  // An owner without a full tool list yields a JSON null for the tools.
  return json_ok(SnapshotToolsAnswer{owner.iteration, owner.snapshot_id, owner.tools_full.value_or(nullptr),
                                     std::move(owner.tools_digest)});
}

// The placeholder names are those of SnapshotPath's members, so a change to one needs the other.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/conversations", list_conversations);
  registry.add("GET", "/api/agent/conversations/{id}/message-hits", list_conversation_message_hits);
  registry.add("GET", "/api/agent/conversations/{id}/steps", get_steps);
  registry.add("GET", "/api/agent/conversations/{id}/workers", list_workers);
  registry.add("GET", "/api/agent/conversations/{id}/cost", get_conversation_cost);
  registry.add("GET", "/api/agent/conversations/{id}/snapshots", list_snapshots);
  registry.add("GET", "/api/agent/conversations/{id}/snapshots/{snapshot_id}", get_snapshot);
  registry.add("GET", "/api/agent/conversations/{id}/snapshots/{snapshot_id}/tools", get_snapshot_tools);
}

}  // namespace zarvo_backend::routes::agent
