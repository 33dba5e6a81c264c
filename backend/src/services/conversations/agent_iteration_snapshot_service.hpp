#pragma once
// Iteration snapshots: a stored copy of what the model received on one iteration of an
// agent turn, with a digest of the tool definitions (the full definitions only when they
// changed), and the provider's actual usage once the call has ended.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_core/types.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Row;
}  // namespace platform::pg

namespace zarvo_backend::services::agent_iteration_snapshot_service {

using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::ToolDefinition;

// True exactly for "1", "true", "yes" and "on", after white space is trimmed and ASCII
// letters are lower-cased.
bool parse_bool(std::string_view text);

// The process-wide switch: ZARVO_CAPTURE_CONTEXT_SNAPSHOTS read once; unset (or not UTF-8)
// means on, otherwise its parse_bool.
bool capture_enabled_globally();
// The switch as read from a given value of the variable (none: unset).
bool capture_enabled_from(const std::optional<std::string>& variable);

// Whether this conversation's turns are captured: the global switch and the session's
// `capture_snapshots` flag. Never fails: a failed read logs a warning and answers false.
bool capture_enabled_for_session(platform::pg::Pool& pool, const platform::Uuid& session_id);

struct ToolsDigest {
  std::uint64_t tool_count = 0;
  std::uint64_t tool_chars = 0;
  std::vector<std::string> names;
  // 16 lower-case hexadecimal digits: SipHash-1-3 (zero key) of every definition's compact
  // JSON followed by one 0xFF byte.
  std::string schema_hash;

  // {"tool_count","tool_chars","names","schema_hash"}.
  std::string to_json() const;
};

ToolsDigest compute_tools_digest(const std::vector<ToolDefinition>& tools);

// SipHash-1-3 with a zero key over `data`, as 16 lower-case hexadecimal digits.
std::string siphash13_hex(std::string_view data);

struct PreCallSnapshot {
  platform::Uuid session_id;
  platform::Uuid turn_id;
  std::int32_t iteration = 0;
  std::string model;
  std::string system_prompt;
  const std::vector<Message>* messages = nullptr;
  const std::vector<ToolDefinition>* tools = nullptr;
  std::optional<std::int32_t> cache_checkpoint_index;
  std::optional<std::int32_t> within_turn_cache_index;
  std::int32_t est_system_tokens = 0;
  std::int32_t est_tools_tokens = 0;
  std::int32_t est_messages_tokens = 0;
  std::int32_t est_total_tokens = 0;
  std::int32_t collapsed_blocks = 0;
  std::int32_t collapsed_chars = 0;
};

// Inserts the pending row and returns its id. `tools_full` is stored only when the digest's
// hash differs from the session's newest snapshot. Throws the database's error.
platform::Uuid insert_pre_call(platform::pg::Pool& pool, const PreCallSnapshot& snapshot);

struct PostCallUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
};

// Completes the row: actual usage, stop reason text and completed_at. Throws the database's error.
void complete_post_call(platform::pg::Pool& pool, const platform::Uuid& snapshot_id,
                        const PostCallUsage& usage, std::string_view stop_reason);

using platform::json::Timestamp;

// One stored snapshot without its large columns (system prompt, messages, full tool list).
struct SnapshotSummary {
  platform::Uuid snapshot_id;
  platform::Uuid session_id;
  platform::Uuid turn_id;
  std::int32_t iteration = 0;
  Timestamp captured_at;
  std::string model;
  std::optional<std::int32_t> cache_checkpoint_index;
  std::optional<std::int32_t> within_turn_cache_index;
  std::int32_t est_system_tokens = 0;
  std::int32_t est_tools_tokens = 0;
  std::int32_t est_messages_tokens = 0;
  std::int32_t est_total_tokens = 0;
  std::int32_t collapsed_blocks = 0;
  std::int32_t collapsed_chars = 0;
  std::optional<std::int32_t> actual_input_tokens;
  std::optional<std::int32_t> actual_output_tokens;
  std::optional<std::int32_t> actual_cache_creation_tokens;
  std::optional<std::int32_t> actual_cache_read_tokens;
  std::optional<std::string> stop_reason;
  std::optional<Timestamp> completed_at;
  std::int16_t capture_version = 1;
  boost::json::value tools_digest;

  static SnapshotSummary from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(SnapshotSummary, (),
                      (snapshot_id, session_id, turn_id, iteration, captured_at, model,
                       cache_checkpoint_index, within_turn_cache_index, est_system_tokens, est_tools_tokens,
                       est_messages_tokens, est_total_tokens, collapsed_blocks, collapsed_chars,
                       actual_input_tokens, actual_output_tokens, actual_cache_creation_tokens,
                       actual_cache_read_tokens, stop_reason, completed_at, capture_version, tools_digest))
ZARVO_JSON_RECORD(SnapshotSummary)

// One whole stored snapshot.
struct SnapshotFull {
  platform::Uuid snapshot_id;
  platform::Uuid session_id;
  platform::Uuid turn_id;
  std::int32_t iteration = 0;
  Timestamp captured_at;
  std::string model;
  std::string system_prompt;
  boost::json::value messages;
  boost::json::value tools_digest;
  std::optional<boost::json::value> tools_full;
  std::optional<std::int32_t> cache_checkpoint_index;
  std::optional<std::int32_t> within_turn_cache_index;
  std::int32_t est_system_tokens = 0;
  std::int32_t est_tools_tokens = 0;
  std::int32_t est_messages_tokens = 0;
  std::int32_t est_total_tokens = 0;
  std::int32_t collapsed_blocks = 0;
  std::int32_t collapsed_chars = 0;
  std::optional<std::int32_t> actual_input_tokens;
  std::optional<std::int32_t> actual_output_tokens;
  std::optional<std::int32_t> actual_cache_creation_tokens;
  std::optional<std::int32_t> actual_cache_read_tokens;
  std::optional<std::string> stop_reason;
  std::optional<Timestamp> completed_at;
  std::int16_t capture_version = 1;

  static SnapshotFull from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(SnapshotFull, (),
                      (snapshot_id, session_id, turn_id, iteration, captured_at, model, system_prompt,
                       messages, tools_digest, tools_full, cache_checkpoint_index, within_turn_cache_index,
                       est_system_tokens, est_tools_tokens, est_messages_tokens, est_total_tokens,
                       collapsed_blocks, collapsed_chars, actual_input_tokens, actual_output_tokens,
                       actual_cache_creation_tokens, actual_cache_read_tokens, stop_reason, completed_at,
                       capture_version))
ZARVO_JSON_RECORD(SnapshotFull)

// Every snapshot of the conversation, oldest first (iterations of equal time in order).
std::vector<SnapshotSummary> list_for_session(platform::pg::Pool& pool, const platform::Uuid& session_id);

// One snapshot by id, whatever its conversation (callers compare `session_id`).
std::optional<SnapshotFull> find_snapshot(platform::pg::Pool& pool, const platform::Uuid& snapshot_id);

// The snapshot that holds the tool definitions in force for the given one: the newest of its
// conversation at or before it with `tools_full` stored (of equal times, the later iteration not
// past the given one). None
// when the snapshot does not exist or no such row does.
std::optional<SnapshotFull> find_tools_owner(platform::pg::Pool& pool, const platform::Uuid& snapshot_id);

}  // namespace zarvo_backend::services::agent_iteration_snapshot_service
