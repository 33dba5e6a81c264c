#pragma once
// The routes of one conversation's turns: sending a message (the answer is the turn's event
// stream), subscribing to the running turn's stream, interjecting into it, stopping it, and
// the conversation's detail, rename and archive.
//
// The turn itself (its task and its forwarder) lives in agent/turns/chat_turn.

#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/path_scope.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::agent::types {
struct NextTurnSettings;
}
namespace zarvo_backend::models::agent {
struct AgentSession;
}

namespace zarvo_backend::routes::agent {

// The next-turn settings a stored conversation asks for.
zarvo_backend::agent::types::NextTurnSettings session_to_next_turn_settings(
    const models::agent::AgentSession& session);
// The usable roots of a request: absolute paths of existing folders, canonicalised, each once.
using platform::path_scope::existing_absolute_folders;

platform::http::Response send_message(const AppState& state, platform::http::Request& request);
platform::http::Response subscribe_to_conversation(const AppState& state, platform::http::Request& request);
platform::http::Response interject(const AppState& state, platform::http::Request& request);
platform::http::Response stop_conversation(const AppState& state, platform::http::Request& request);
platform::http::Response get_conversation(const AppState& state, platform::http::Request& request);
// PATCH /api/agent/conversations/{id}: {"title"?, "capture_snapshots"?} or [title, flag].
platform::http::Response update_conversation(const AppState& state, platform::http::Request& request);
// DELETE /api/agent/conversations/{id}: archives it and releases what it holds.
platform::http::Response delete_conversation(const AppState& state, platform::http::Request& request);
// Everything a conversation holds in the process, let go: a turn still running is stopped, its
// cached state dropped, its MCP servers' holds released, its browser ended (a tool call still
// holding the browser closes it when it returns) and its background processes stopped. Every path that
// archives or deletes a conversation calls it once the change is committed.
void release_conversation(const AppState& state, const platform::Uuid& id);

void register_chat_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
