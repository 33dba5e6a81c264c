#pragma once
// The agent's conversation store: sessions, their transcripts (messages and interjections), the
// structured steps of their turns, and the reads behind the conversation routes. Every function
// runs on the shared pool and throws platform::pg::Error on a database failure (the router and
// the callers turn it into the database error); the few other failures are AppErrors.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/agent.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Row;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::agent_session_service {

using models::agent::AgentMessage;
using models::agent::AgentSession;
using models::agent::AgentSessionSummary;
using models::agent::AgentStep;
using models::agent::SubagentModelUsageEntry;
using platform::Uuid;
using platform::json::Timestamp;

// ---- Sessions ----

// What a caller gives for a new conversation; every other column takes its table default, and
// the next-turn window comes from the user's agent defaults (5 without a defaults row).
struct NewSession {
  Uuid user_id;
  std::string entry_point = "freeform";
  std::optional<Uuid> entry_point_id;
  std::vector<Uuid> input_entity_type_ids;
  std::vector<Uuid> output_entity_type_ids;
  std::optional<std::vector<Uuid>> input_row_ids;
  std::optional<Uuid> path_id;
  std::string model;
  std::string system_prompt;
  std::optional<std::string> title;
  // None: the full default registry; an empty list: every tool off.
  std::optional<std::vector<std::string>> enabled_tools;
  std::vector<std::string> input_files;
  std::vector<std::string> input_folders;
  bool scope_to_paths = false;
  std::optional<Uuid> preset_id;
  std::optional<Uuid> persona_id;
  std::optional<std::string> provider_kind;  // "cloud", "local" or none
  std::optional<std::string> cloud_provider;
  std::optional<Uuid> local_provider_id;
  std::vector<std::string> write_files;
  std::vector<std::string> write_folders;
};

// Inserts the conversation and returns the stored row. What the table refuses (a provider
// snapshot of the wrong shape) fails with the database error and stores nothing.
AgentSession create_session(platform::pg::Pool& pool, const NewSession& session);

// The caller's conversation (archived ones included); AppError not found "not found" for an
// unknown id and for another user's conversation alike.
AgentSession get_session(platform::pg::Pool& pool, const Uuid& session_id, const Uuid& user_id);

// The caller's conversation with its transcript and its workers' model usage, read in one
// round trip; AppError not found "not found" as get_session.
models::agent::AgentSessionDetail get_session_detail(platform::pg::Pool& pool, const Uuid& session_id,
                                                     const Uuid& user_id);

// The transcript in order: stamped rows by `seq`, then unstamped rows by time. Not scoped by
// user: callers load the conversation first.
std::vector<AgentMessage> load_messages(platform::pg::Pool& pool, const Uuid& session_id);
// The steps in `step_order`. Not scoped by user.
std::vector<AgentStep> load_steps(platform::pg::Pool& pool, const Uuid& session_id);
// The user's explicit include (true) or exclude (false) choices, by message id.
std::unordered_map<Uuid, bool> load_message_overrides(platform::pg::Pool& pool, const Uuid& session_id);
// Whether the conversation has any message (an interjection counts).
bool conversation_has_messages(platform::pg::Pool& pool, const Uuid& session_id);

// Sets the model and provider snapshot, only while the conversation has no message (checked by
// the statement itself). The number of rows changed (0 or 1).
std::int64_t update_session_provider_snapshot(platform::pg::Pool& pool, const Uuid& session_id,
                                              const Uuid& user_id, std::string_view model,
                                              const std::optional<std::string>& provider_kind,
                                              const std::optional<std::string>& cloud_provider,
                                              const std::optional<Uuid>& local_provider_id);
// The same write on the caller's transaction.
std::int64_t update_session_provider_snapshot(platform::pg::Transaction& tx, const Uuid& session_id,
                                              const Uuid& user_id, std::string_view model,
                                              const std::optional<std::string>& provider_kind,
                                              const std::optional<std::string>& cloud_provider,
                                              const std::optional<Uuid>& local_provider_id);
// Replaces the activated MCP servers. The number of rows changed (0 or 1).
std::int64_t update_session_active_mcp_servers(platform::pg::Pool& pool, const Uuid& session_id,
                                               const Uuid& user_id, const std::vector<Uuid>& servers);
// Replaces the allow-list of built-in tools (none: NULL, every tool). The number of rows
// changed (0 or 1).
std::int64_t update_session_enabled_tools(platform::pg::Pool& pool, const Uuid& session_id,
                                          const Uuid& user_id,
                                          const std::optional<std::vector<std::string>>& tools);
// What switching a conversation to a launcher writes: persona, preset, tools (none: every
// tool), scope and the rebuilt system prompt.
struct LauncherSwitch {
  Uuid persona_id;
  std::optional<Uuid> preset_id;
  std::optional<std::vector<std::string>> enabled_tools;
  std::vector<Uuid> input_entity_type_ids;
  std::vector<std::string> input_folders;
  std::vector<std::string> write_folders;
  bool scope_to_paths = false;
  std::string system_prompt;
};
// Writes the switch on the caller's row. The number of rows changed (0 or 1).
std::int64_t apply_launcher_to_session(platform::pg::Transaction& tx, const Uuid& session_id,
                                       const Uuid& user_id, const LauncherSwitch& change);
// The skills the default-skill injection already wrote into the conversation: the skill ids of
// its "attach_context" calls of kind "default_skill".
std::vector<Uuid> attached_default_skill_ids(platform::pg::Pool& pool, const Uuid& session_id);

// Adds a turn's tokens to the totals in SQL, so concurrent additions are all kept; a sum past
// the 32-bit range fails and leaves both totals. The number of rows changed (0 or 1).
std::int64_t update_session_tokens(platform::pg::Pool& pool, const Uuid& session_id,
                                   std::int32_t input_tokens, std::int32_t output_tokens);

// ---- Conversation list and search ----

// The page cursor: the decimal offset of the next page. parse_cursor reads an optional single
// sign and one or more ASCII digits, nothing else, within the signed 64-bit range; anything else,
// no cursor and a negative value give 0.
std::string encode_cursor(std::int64_t offset);
std::int64_t parse_cursor(const std::optional<std::string>& cursor);

inline constexpr std::int64_t kConversationPageSize = 50;

// One message that matches a search, as sent.
struct ConversationMessageHit {
  Uuid message_id;
  std::string role;
  std::string headline;  // the searchable text's best fragment, matches in <mark>…</mark>
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(ConversationMessageHit, (), (message_id, role, headline, created_at))
ZARVO_JSON_RECORD(ConversationMessageHit)

// The latest workflow run that created the conversation.
struct WorkflowRunTiming {
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
};
BOOST_DESCRIBE_STRUCT(WorkflowRunTiming, (), (started_at, completed_at))
ZARVO_JSON_RECORD(WorkflowRunTiming)

// One entry of the list: the summary's members, then the search and run members, each left out
// when none (or, for the hits, empty).
struct ConversationListItem {
  AgentSessionSummary summary;
  std::optional<std::int32_t> match_tier;  // 1: the title matched; 2: only messages
  std::optional<float> rank;
  std::optional<std::int64_t> total_matches;
  std::vector<ConversationMessageHit> matching_messages;
  std::optional<WorkflowRunTiming> workflow_run;
};
ZARVO_JSON_RECORD(ConversationListItem)

struct ConversationListResult {
  std::vector<ConversationListItem> items;
  std::optional<std::string> next_cursor;  // null on the last page
};
BOOST_DESCRIBE_STRUCT(ConversationListResult, (), (items, next_cursor))
ZARVO_JSON_RECORD(ConversationListResult)

struct ConversationListQuery {
  std::optional<std::string> search;  // trimmed; empty means no search
  std::vector<std::string> statuses;  // empty: every status
  bool include_workers = false;
  std::optional<std::string> entry_point;
  std::optional<Uuid> entry_point_id;
  std::int64_t page_size = kConversationPageSize;  // clamped to 1..50
  std::optional<std::string> cursor;
  bool sort_by_created = false;  // else by last activity
};

// One page of the user's conversations, most recent first, or ranked by a search over titles
// (first) and message text, with up to three highlighted hits each, worker usage and run timing.
ConversationListResult search_or_list_conversations(platform::pg::Pool& pool, const Uuid& user_id,
                                                    const ConversationListQuery& query);

// The page statement search_or_list_conversations sends: list mode takes $1 user id, $2 statuses,
// $3 include workers, $4 entry point, $5 entry point id, $6 page size + 1, $7 offset; search mode
// the search text first and the same after it.
std::string conversation_page_sql(bool search, bool sort_by_created);

// Worker usage per conversation, models in order; conversations without usage have no entry.
std::unordered_map<Uuid, std::vector<SubagentModelUsageEntry>> get_subagent_model_usage_for_sessions(
    platform::pg::Pool& pool, const std::vector<Uuid>& session_ids);
// The latest workflow run naming each conversation. Without the workflow runs table no
// conversation has one, and a warning is logged at the first such read of each database.
std::unordered_map<Uuid, WorkflowRunTiming> get_workflow_run_timing_for_sessions(
    platform::pg::Pool& pool, const std::vector<Uuid>& session_ids);

// Every message of the conversation matching the (trimmed, non-empty) search text, best ranked
// first, equal ranks in the order written.
std::vector<ConversationMessageHit> search_session_messages(platform::pg::Pool& pool, const Uuid& session_id,
                                                            std::string_view search);

// The direct workers of a conversation, oldest first, as summaries without optional members.
std::vector<AgentSessionSummary> list_workers_for_session(platform::pg::Pool& pool, const Uuid& user_id,
                                                          const Uuid& session_id);

// The path scope of a conversation as the path-scope update returns it (no `write_files`).
struct SessionPaths {
  std::vector<std::string> input_files;
  std::vector<std::string> input_folders;
  std::vector<std::string> write_folders;
  bool scope_to_paths = false;
  std::optional<std::string> primary_folder;

  static SessionPaths from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(SessionPaths, (),
                      (input_files, input_folders, write_folders, scope_to_paths, primary_folder))
ZARVO_JSON_RECORD(SessionPaths)

// Token totals of a conversation; members in the order they are sent.
struct ConversationCost {
  std::int64_t descendant_input_tokens = 0;
  std::int64_t descendant_output_tokens = 0;
  bool include_descendants = false;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t session_count = 0;
};
BOOST_DESCRIBE_STRUCT(ConversationCost, (),
                      (descendant_input_tokens, descendant_output_tokens, include_descendants, input_tokens,
                       output_tokens, session_count))
ZARVO_JSON_RECORD(ConversationCost)

// The conversation's own totals, or (include_descendants) those summed over it and every worker
// below it; the workers' totals are reported beside either way. Only the user's conversations
// count. The caller checks that the conversation is the user's.
ConversationCost aggregate_cost(platform::pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                                bool include_descendants);

// ---- Messages ----

// Stores one message and returns it; `content` must be a JSON array of content blocks (anything
// else fails and stores nothing). A save of the same role and equal content (as JSON values) in
// the same conversation within five seconds of an earlier row stores nothing and returns that
// earlier row instead (the newest, an interjection included), so the caller always gets a
// stored message id. Absent optionals are stored as NULL. A stored row is numbered (`seq`)
// after the conversation's highest under the conversation's lock; a returned earlier row keeps
// its number.
AgentMessage save_message(platform::pg::Pool& pool, const Uuid& session_id, std::string_view role,
                          const boost::json::value& content,
                          const std::optional<boost::json::value>& tool_calls = std::nullopt,
                          const std::optional<std::vector<Uuid>>& pending_change_ids = std::nullopt,
                          std::optional<std::int32_t> input_tokens = std::nullopt,
                          std::optional<std::int32_t> output_tokens = std::nullopt);

// Messages stored together by save_messages: a role and its content blocks.
struct SavedMessage {
  std::string role;
  boost::json::value content;
};
// Stores the messages in order as save_message does (the duplicate guard included), in one
// transaction under the conversation's lock: all of them or none, so a tool call is never kept
// without its result. Returns each stored (or earlier equal) message in order.
std::vector<AgentMessage> save_messages(platform::pg::Pool& pool, const Uuid& session_id,
                                        const std::vector<SavedMessage>& messages);

// Appends one message of a turn's transcript, numbered after the conversation's highest `seq`
// under the conversation's lock, and returns it. No duplicate guard: every call stores a row,
// so a message that repeats an earlier one ("continue" sent twice, a call the model repeats)
// is kept in its place. Fails like save_message for content that is not an array of blocks.
AgentMessage append_message(platform::pg::Pool& pool, const Uuid& session_id, std::string_view role,
                            const boost::json::value& content,
                            const std::optional<boost::json::value>& tool_calls = std::nullopt,
                            std::optional<std::int32_t> input_tokens = std::nullopt,
                            std::optional<std::int32_t> output_tokens = std::nullopt);
// One message of a run to store with append_run: `stored` names a row stored before (an
// interjection the turn took in), which only takes its number; otherwise a row is appended.
struct RunMessage {
  std::optional<Uuid> stored;
  std::string role;
  boost::json::value content;
  std::optional<boost::json::value> tool_calls;
};
// Stores a run's messages in order, in one transaction under the conversation's lock, numbered
// as append_message and stamp_message_seq do: all of them or none, so the transcript never
// keeps a tool call without its result. Returns each message's row id in order.
std::vector<Uuid> append_run(platform::pg::Pool& pool, const Uuid& session_id,
                             const std::vector<RunMessage>& messages);
// Numbers a stored message that has no `seq` yet (an interjection, when the turn takes it in)
// after the conversation's highest, under the conversation's lock; a numbered row is never
// renumbered. True when this call numbered it.
bool stamp_message_seq(platform::pg::Pool& pool, const Uuid& session_id, const Uuid& message_id);

// The largest `seq` of the conversation's messages; none when no message has one.
std::optional<std::int64_t> max_message_seq(platform::pg::Pool& pool, const Uuid& session_id);
// Stamps one message's logical position. An unknown id changes nothing and is no error.
void set_message_seq(platform::pg::Pool& pool, const Uuid& message_id, std::int64_t seq);

// The message if it exists and is an interjection; none for an ordinary message or an unknown id.
std::optional<AgentMessage> fetch_interjection_by_id(platform::pg::Pool& pool, const Uuid& message_id);
// Records the loop iteration that consumed an interjection (0: drained at the end of a turn to
// seed the next one). A second mark overwrites the first; an ordinary message or an unknown id
// changes nothing and is no error.
void mark_interjection_delivered(platform::pg::Pool& pool, const Uuid& message_id, std::int32_t iteration);
// Marks a queued interjection as consumed by `iteration` only while it is still undelivered;
// true when this call marked it (false: delivered already, or not an interjection).
bool claim_interjection_delivery(platform::pg::Pool& pool, const Uuid& message_id, std::int32_t iteration);

// Stores the automatic summary of a conversation with the latest message it covers (none: NULL)
// and stamps `pre_summary_generated_at` and `updated_at`. An unknown session changes nothing.
void update_pre_summary(platform::pg::Pool& pool, const Uuid& session_id, std::string_view summary,
                        const std::optional<Uuid>& anchor_message_id);

// ---- Steps ----

// The optional columns of a step; absent ones are stored as NULL.
struct StepFields {
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<boost::json::value> tool_output;
  std::optional<std::string> content;
  std::optional<std::int32_t> duration_ms;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::vector<Uuid>> pending_change_ids;
};

// Appends one step with the next `step_order` of the conversation (1 for its first) and returns
// the stored row. Concurrent writers of one conversation get distinct, increasing numbers: the
// number is assigned under the conversation's lock (see lock_conversation). A session id without
// a session row fails on its foreign key and stores nothing.
AgentStep record_step(platform::pg::Pool& pool, const Uuid& session_id, std::string_view step_type,
                      const StepFields& fields = {});

// Fill in one column of a recorded step; an unknown step id changes nothing and is no error, a
// second call overwrites the first.
void attach_stop_reason(platform::pg::Pool& pool, const Uuid& step_id, std::string_view stop_reason);
void attach_tool_use_id(platform::pg::Pool& pool, const Uuid& step_id, std::string_view tool_use_id);

// The key of a conversation's writes that number rows within it (messages, steps, checklist
// items): they read the current highest number holding it, so two writers never pick the same one.
std::string conversation_key(const Uuid& session_id);

// Runs `fn(tx)` in a transaction holding the conversation's key (platform::pg::with_key_lock: a
// writer waits for another without a connection) and commits it.
template <class Fn>
auto with_conversation_lock(platform::pg::Pool& pool, const Uuid& session_id, Fn&& fn) {
  return platform::pg::with_key_lock(pool, conversation_key(session_id), platform::pg::LongWork::stop_token(),
                                     std::forward<Fn>(fn));
}

// Runs `write`, a write into a conversation that follows writes its caller already committed
// (a step recording a decision the request made). A request that finds the conversation's key
// busy does not wait for it: the write runs after the answer on a thread of the conversation
// writes, which waits for the key without a connection, and a failure there is logged as `what`
// of the conversation. Other failures reach the caller.
void write_after(platform::pg::Pool& pool, const Uuid& session_id, std::string what,
                 std::function<void(platform::pg::Pool&)> write);

// ---- Edits between turns (agent_session_edits.cpp) ----

// A member of a PATCH that tells absent (none) from null (some(none)) from a value.
template <class T>
using PatchValue = std::optional<std::optional<T>>;

// Sets or clears the user summary and the manual final text (absent: unchanged) and the mode
// (none: unchanged), and stamps `updated_at`; a set or cleared user summary also stamps
// `user_summary_updated_at`. One statement, scoped by the user; no row matched is no error.
void update_summary(platform::pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                    const PatchValue<std::string>& user_summary, const PatchValue<std::string>& manual_text,
                    const std::optional<std::string>& mode);

// The next-turn knobs (none: unchanged) and `updated_at`; one statement scoped by the user, no row
// matched is no error.
void update_context_config(platform::pg::Pool& pool, const Uuid& session_id, const Uuid& user_id,
                           std::optional<std::int32_t> default_n, std::optional<bool> include_summary,
                           std::optional<bool> include_pre_cut);

// Forces a message in (true) or out (false), or (none) removes the user's choice. A flag for a
// message outside the user's conversation is AppError not found "not found"; a removal of no
// row is no error.
void set_message_override(platform::pg::Pool& pool, const Uuid& session_id, const Uuid& message_id,
                          const Uuid& user_id, std::optional<bool> included);

// Which lists an extension adds to.
enum class ExtendMode { Read, Write, ReadWrite };
BOOST_DESCRIBE_ENUM(ExtendMode, Read, Write, ReadWrite)
ZARVO_JSON_ENUM(ExtendMode)

// A conversation's entity-type scope after an edit.
struct ExtendedScope {
  std::vector<Uuid> input_entity_type_ids;
  std::vector<Uuid> output_entity_type_ids;
};

// Adds the types to the readable and/or writable list (each once, existing entries kept in
// place), clears `input_row_ids` and stamps `updated_at`, also when nothing was added. The row is
// read and written in one transaction under its row lock, so concurrent edits of one
// conversation all count. AppError not found "not found" for an unknown or another user's
// conversation.
ExtendedScope extend_session_scope(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& session_id,
                                   const std::vector<Uuid>& entity_type_ids, ExtendMode mode);
// Sets the exact grant of one type: it stands in the readable list for "read" and "read_write"
// and in the writable one for "write" and "read_write", nowhere for "none". Otherwise as
// extend_session_scope.
ExtendedScope set_session_scope_mode(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& session_id,
                                     const Uuid& entity_type_id, models::agent::ScopeAssignment mode);

// Replaces the readable files and folders and the switch; the writable folders only when given;
// the primary folder only when `set_primary` (none: NULL). Returns the stored values. AppError
// not found "not found" for an unknown or another user's conversation.
SessionPaths set_session_paths(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& session_id,
                               const std::vector<std::string>& input_files,
                               const std::vector<std::string>& input_folders, bool scope_to_paths,
                               const std::optional<std::vector<std::string>>& write_folders, bool set_primary,
                               const std::optional<std::string>& primary_folder);

}  // namespace zarvo_backend::services::agent_session_service
