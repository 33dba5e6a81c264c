#pragma once
// The contract every agent tool implements: AgentTool, the per-call ToolContext, the
// outcome ToolResult and the failure ToolError, with the argument, scope and approval
// helpers that tools share. A tool never fails the turn: whatever happens in `call`
// becomes a result whose text the model reads.

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/loop/effects.hpp"
#include "agent/types.hpp"
#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend {
class AbortHandles;
}
namespace zarvo_backend::services::credential_service {
struct DecryptedCredential;
}
namespace zarvo_backend::agent::error_log {
class ConversationErrorLog;
}
namespace zarvo_backend::agent::streams {
class ConversationStreamRegistry;
}
namespace zarvo_backend::services::browser {
class BrowserSessionRegistry;
}
namespace zarvo_backend::agent::background_process {
class BackgroundProcessRegistry;
}

namespace zarvo_backend::agent::tool {

using types::AgentContextScope;
using types::RecoveryHint;
using zarvo_llm_core::types::ToolDefinition;

// The tool's category: one byte, named in snake case by presets and the catalogue.
enum class ToolCategory : std::uint8_t {
  EntityRead,
  EntityWrite,
  Schema,
  Query,
  Relationship,
  Web,
  Browser,
  Integrations,
  Filesystem,
  Search,
  Skills,
  Docs,
  Protocols,
  Orchestration,
  Library,
  Authoring,
  Execution,
};
inline constexpr std::size_t kToolCategoryCount = 17;
std::string_view category_name(ToolCategory category);

// The outcome of a call: a success, or an error with an optional recovery hint.
struct ToolResult {
  enum class Kind { Success, Error };
  Kind kind = Kind::Success;
  std::string content;
  std::optional<RecoveryHint> recovery;

  static ToolResult success(std::string content) { return {Kind::Success, std::move(content), std::nullopt}; }
  static ToolResult error(std::string content, std::optional<RecoveryHint> recovery = std::nullopt) {
    return {Kind::Error, std::move(content), std::move(recovery)};
  }
  bool is_error() const { return kind == Kind::Error; }
  // The content, whichever the form; a recovery hint is dropped.
  std::string into_content() && { return std::move(content); }
  bool operator==(const ToolResult&) const = default;
};

// The failure of a call, thrown by a tool. Its display text (what()) is the variant's
// prefix followed by the payload.
class ToolError : public std::exception {
 public:
  enum class Kind { InvalidInput, Database, NotFound, Internal };
  static ToolError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
  // The database client's own text.
  static ToolError database(std::string client_text) { return {Kind::Database, std::move(client_text)}; }
  static ToolError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static ToolError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // "Invalid input: ", "Database error: ", "Not found: " or "Internal error: " + payload.
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }
  // The Error result with the display text and no hint.
  ToolResult into_result() const { return ToolResult::error(display_); }

 private:
  ToolError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::string display_;
};

// The protocol walk a conversation drives, as the turn loop needs it; a context without one
// has no protocol walk.
class ProtocolCursor {
 public:
  virtual ~ProtocolCursor() = default;
  // The reminder of the conversation's active protocol prompt; none without one.
  virtual std::optional<std::string> cursor_reminder(const platform::Uuid& user_id,
                                                     const platform::Uuid& session_id) const = 0;
  // The prompt the conversation's walk in progress stands on (inside loops, the running
  // iteration's); none without a walk in progress.
  virtual std::optional<platform::Uuid> current_prompt(const platform::Uuid& user_id,
                                                       const platform::Uuid& session_id) const = 0;
  // Submits `answer` to `prompt_id` while the conversation's walk still stands on that prompt,
  // and returns the next turn as text for the model; none when nothing was recorded (no walk,
  // or the walk stands elsewhere).
  virtual std::optional<std::string> submit_answer(const platform::Uuid& user_id,
                                                   const platform::Uuid& session_id,
                                                   const platform::Uuid& prompt_id,
                                                   const boost::json::value& answer) const = 0;
};

// The context of one tool call. The turn clones it per call and sets `tool_use_id` and
// `events`; its shared members are reference-counted handles.
struct ToolContext {
  AgentContextScope scope;
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;
  // The workflow's row-write guardrails, as JSON objects; empty outside workflow runs.
  std::vector<boost::json::value> row_write_constraints;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> agent_shell;
  std::shared_ptr<platform::pg::Pool> db;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> llm;
  platform::Uuid user_id;
  std::shared_ptr<types::EventSender> events;
  std::shared_ptr<streams::ConversationStreamRegistry> streams;
  std::shared_ptr<services::browser::BrowserSessionRegistry> browser_sessions;
  std::shared_ptr<background_process::BackgroundProcessRegistry> background_processes;
  std::shared_ptr<error_log::ConversationErrorLog> error_log;
  // The stop sources of running turns by conversation: a worker the turn starts registers its
  // own there for its run. None: workers follow only the turn's stop token.
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<const ProtocolCursor> protocols;
  // The prompt the conversation's walk stood on when the user sent the turn's message, read
  // before the message could start a walk: the only prompt the turn loop may answer with the
  // user's message on the model's behalf. None: the user saw no prompt, nothing is answered.
  std::optional<platform::Uuid> protocol_prompt_on_show;
  bool require_approval = false;
  bool auto_approve = false;
  std::optional<platform::Uuid> session_id;
  bool is_local = false;
  // The stop token of the turn's task; every wait of a tool takes it.
  std::stop_token stop;

  // Sends an event on the turn's channel; false when there is none, it is closed or the
  // turn was stopped.
  bool send_event(types::AgentEvent event) const;

  // The user's stored integration credential of that service name, decrypted; none when
  // there is none. A failure is ToolError::Internal "credential lookup failed: " and the
  // error's text (which never holds the secret).
  std::optional<services::credential_service::DecryptedCredential> get_credential(
      std::string_view service_name) const;
};

inline constexpr std::uint64_t kDefaultResultThreshold = 4096;
inline constexpr std::uint64_t kNeverStored = std::numeric_limits<std::uint64_t>::max();

// One capability of the agent. Operations other than `call` are cheap and side-effect free.
class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual std::string_view name() const = 0;
  virtual ToolDefinition definition() const = 0;
  virtual ToolCategory category() const = 0;
  // Runs the call. Returns the result or throws ToolError.
  virtual ToolResult call(boost::json::value args, const ToolContext& ctx) const = 0;
  // What the tool declares it touches, in declaration order; none by default.
  virtual std::vector<effects::EffectSchema> effect_schema() const { return {}; }
  // 0: old results may be collapsed in the history view; 1: never.
  virtual std::uint8_t collapse_policy() const { return 0; }
  // A successful result longer than this many bytes is stored and replaced by a Handle.
  virtual std::uint64_t result_size_threshold() const { return kDefaultResultThreshold; }
  // The short text a Handle carries instead of `body`.
  virtual std::string summarize(std::string_view body) const;
};

// "Body stashed (n bytes) — …": the default summary of a stored body of `bytes` bytes.
std::string default_summary(std::uint64_t bytes);

// The UUID held as a string under `key`, or ToolError::InvalidInput naming the key and, for a
// placeholder such as "TBD", telling the model how to get a real id.
platform::Uuid parse_uuid(const boost::json::value& args, std::string_view key);
// The member `key` when it is a non-negative integral JSON number (its low 32 bits); none
// otherwise.
std::optional<std::uint32_t> parse_optional_u32(const boost::json::value& args, std::string_view key);

// Succeeds when the entity type may be written under the scope; else ToolError::InvalidInput.
void validate_write_target(const AgentContextScope& scope, const platform::Uuid& entity_type_id);
// The folder a tool starts in when the model names none.
std::optional<std::string> resolve_primary_folder(const AgentContextScope& scope,
                                                  const std::vector<std::string>& write_roots);
// Succeeds when the user has the entity type; else InvalidInput, or Internal on a
// database failure.
void validate_entity_type_exists(const ToolContext& ctx, const platform::Uuid& entity_type_id);

// The approval guard of tools whose action leaves the machine or changes the user's
// library: none means "proceed" (the tool acts itself); a result means "return this
// instead" (the call was queued for approval). Throws ToolError::Internal when queueing
// fails.
std::optional<ToolResult> maybe_enqueue_external_action(const ToolContext& ctx, std::string_view tool_name,
                                                        const boost::json::value& tool_input,
                                                        std::string_view display_summary);

}  // namespace zarvo_backend::agent::tool
