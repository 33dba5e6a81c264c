#pragma once
// A conversation's turn as the user sends a message: the message's body, the references it
// stores on its step, and the turn's two threads.
//
// The turn task takes the gate permit, stores the user message, runs the turn loop, stores
// the run's messages in order, adds the tokens and continues on late interjections (at most
// three times). The forwarder records each event as a step and pushes it into the
// conversation's stream. One turn runs per conversation at a time; the end of a turn removes
// only its own stream, abort handle and interjection queue.

#include <boost/describe/class.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop/loop_limits.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "services/llm/llm_resolution.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend {
class AbortHandles;
class InterjectionChannels;
}  // namespace zarvo_backend
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}
namespace zarvo_backend::agent::streams {
class ConversationStream;
class ConversationStreamRegistry;
}  // namespace zarvo_backend::agent::streams

namespace zarvo_backend::agent::turns {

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

// The references a message's body names.
UserMessageReferences references_of(const SendMessageRequest& message);

// The title of a conversation from its first message: the first line, trimmed; a line of more
// than 60 bytes is cut to 60 (never inside a character), then before its last blank, and
// gets "...".
std::string generate_title_from_message(std::string_view message);
// The references as a JSON object of the present members (keys sorted); none when empty.
std::optional<boost::json::value> build_user_message_references(const UserMessageReferences& refs);

// Everything one turn runs with. `process_id` is the turn's queued processes row (nil when it
// could not be queued: the turn then runs without a permit).
struct ChatTurn {
  std::string message;
  UserMessageReferences references;
  types::ConversationState state;
  tool::ToolContext ctx;
  loop_limits::LoopConfig config;
  std::shared_ptr<services::process_gate::ProcessGate> process_gate;
  platform::Uuid process_id;
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<InterjectionChannels> interjection_channels;
  services::llm_resolution::ProviderHandle provider;
  platform::Uuid conversation_id;
  platform::Uuid user_id;
  // The turn continues the conversation without a new user message.
  bool auto_continue = false;
};

// Where the turn's events go: the conversation's stream, and the abort handle the turn
// removes from the registry when it ends (only if it is still its own).
struct ChatTurnStream {
  std::shared_ptr<streams::ConversationStream> stream;
  std::shared_ptr<streams::ConversationStreamRegistry> registry;
  std::shared_ptr<AbortHandles> abort_handles;
  std::stop_source abort;
};

// Starts the turn task and its forwarder on threads of their own and returns at once; the
// turn stops when `out.abort` is asked to.
void start_chat_turn(ChatTurn turn, ChatTurnStream out);

}  // namespace zarvo_backend::agent::turns
