#pragma once
// The routes of one conversation's turns: sending a message (the answer is the turn's event
// stream), subscribing to the running turn's stream, interjecting into it, stopping it, and
// the conversation's detail, rename and archive.
//
// A turn is two threads: the turn task (gate permit, the user message, the turn loop, the
// messages' persistence and order, token totals, auto-continuation) and the forwarder (each
// event recorded as a step, then pushed into the conversation's stream). One turn runs per
// conversation at a time; the end of a turn removes only its own stream, abort handle and
// interjection queue.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::agent::types {
struct NextTurnSettings;
}
namespace zarvo_backend::models::agent {
struct AgentSession;
}

namespace zarvo_backend::routes::agent {

struct InvokedSymbol {
  std::string file_path;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(InvokedSymbol, (), (file_path, name))
ZARVO_JSON_RECORD(InvokedSymbol)

// The body of POST …/message; every member but `message` may be left out.
struct SendMessageRequest {
  std::string message;
  std::vector<std::string> fs_roots;
  std::vector<std::string> fs_write_roots;
  std::vector<std::string> pinned_file_paths;
  std::vector<std::string> pinned_directory_paths;
  std::optional<std::string> invoked_skill_name;
  std::optional<std::string> invoked_protocol_name;
  std::optional<platform::Uuid> invoked_entity_type_id;
  std::optional<platform::Uuid> invoked_row_id;
  std::optional<platform::Uuid> invoked_file_template_id;
  std::optional<platform::Uuid> invoked_workflow_id;
  std::vector<InvokedSymbol> invoked_symbols;
  std::vector<platform::Uuid> attached_chunks;
  bool auto_approve = false;
  bool auto_continue = false;
  std::vector<platform::Uuid> resolved_change_ids;
  std::vector<platform::Uuid> resolved_command_ids;
};
BOOST_DESCRIBE_STRUCT(SendMessageRequest, (),
                      (message, fs_roots, fs_write_roots, pinned_file_paths, pinned_directory_paths,
                       invoked_skill_name, invoked_protocol_name, invoked_entity_type_id, invoked_row_id,
                       invoked_file_template_id, invoked_workflow_id, invoked_symbols, attached_chunks,
                       auto_approve, auto_continue, resolved_change_ids, resolved_command_ids))
ZARVO_JSON_RECORD(SendMessageRequest)

// What a message pinned and invoked, stored on its user_message step.
struct UserMessageReferences {
  std::vector<std::string> file_paths;
  std::vector<std::string> directory_paths;
  std::vector<InvokedSymbol> invoked_symbols;
  std::optional<std::string> invoked_skill_name;
  std::optional<std::string> invoked_protocol_name;
  std::optional<platform::Uuid> invoked_row_id;
  std::optional<platform::Uuid> invoked_entity_type_id;
  std::optional<platform::Uuid> invoked_file_template_id;
  std::optional<platform::Uuid> invoked_workflow_id;
};

// The title of a conversation from its first message: the first line, trimmed; a line of more
// than 60 bytes is cut to 60 (never inside a character), then before its last blank, and
// gets "...".
std::string generate_title_from_message(std::string_view message);
// The references as a JSON object of the present members (keys sorted); none when empty.
std::optional<boost::json::value> build_user_message_references(const UserMessageReferences& refs);
// The next-turn settings a stored conversation asks for.
zarvo_backend::agent::types::NextTurnSettings session_to_next_turn_settings(
    const models::agent::AgentSession& session);
// The usable roots of a request: absolute paths of existing folders, canonicalised, each once.
std::vector<std::string> existing_absolute_folders(const std::vector<std::string>& paths);

platform::http::Response send_message(const AppState& state, platform::http::Request& request);
platform::http::Response subscribe_to_conversation(const AppState& state, platform::http::Request& request);
platform::http::Response interject(const AppState& state, platform::http::Request& request);
platform::http::Response stop_conversation(const AppState& state, platform::http::Request& request);
platform::http::Response get_conversation(const AppState& state, platform::http::Request& request);
// PATCH /api/agent/conversations/{id}: {"title"?, "capture_snapshots"?} or [title, flag].
platform::http::Response update_conversation(const AppState& state, platform::http::Request& request);
// DELETE /api/agent/conversations/{id}: archives it and drops its cached state and MCP holds.
platform::http::Response delete_conversation(const AppState& state, platform::http::Request& request);

void register_chat_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
