#pragma once
// The context a conversation starts with or a message brings, as the chat routes build it:
// focused rows, attached retrieval chunks, a recorded workflow's playbook, default skills,
// and the stored form of such context (an assistant "tool_use" message followed by a user
// "tool_result" message with the same id). The builders only build; the callers choose ids
// and names and store or inject the messages.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp_process_pool.hpp"
#include "models/agent.hpp"
#include "models/rag.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::turns {

// The focused-rows tool input ("count", "row_ids", "rows") and the text the model reads for
// the rows, read for the user in request order. A row that cannot be read is a missing row, a
// type that cannot be read is "Unknown". None for an empty list and when no row could be read.
std::optional<std::pair<boost::json::object, std::string>> render_focused_rows_block(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const std::vector<platform::Uuid>& row_ids);

// One object per chunk ("breadcrumbs", "chunk_id", "content", "n", "source_kind",
// "source_ref", "title"), numbered from `start_number`.
boost::json::array chunk_descriptions(const std::vector<models::rag::AttachableChunk>& chunks,
                                      std::uint32_t start_number);

// The attachment text: the count and token total, the citation reminder, then each chunk
// under its "Source [N]: title → breadcrumbs" line, numbered from `start_number`.
std::string render_attach_context_body(const std::vector<models::rag::AttachableChunk>& chunks,
                                       std::uint32_t start_number);

// The playbook of a recorded workflow: its name, description and steps (tool calls with their
// inputs, user prompts) as instructions to follow. Reads nothing.
std::string build_workflow_playbook(const models::agent::AgentWorkflow& workflow);

// The skills a new conversation attaches: `first` in its order, then each of `added` not yet
// in the list.
std::vector<platform::Uuid> merge_skill_ids(std::vector<platform::Uuid> first,
                                            const std::vector<platform::Uuid>& added);

// Stores a synthetic call: an "assistant" message with one tool-use block (id, name, input)
// and a "user" message with its result (no error flag). Throws the database error.
void save_context_pair(platform::pg::Pool& pool, const platform::Uuid& session_id, const std::string& id,
                       const std::string& name, boost::json::object input, std::string text);

// The focused rows stored into a conversation as the "focused_rows" pair (id "focused_rows_"
// + the conversation's id), when the rows render; a failed save is ignored. True when stored.
bool persist_focused_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const platform::Uuid& session_id, const std::vector<platform::Uuid>& row_ids);

// The chunks found among `chunk_ids` stored as the "attach_context" pair (id "attach_ctx_" +
// the conversation's id; input "chunk_ids" with every requested id, "chunks", "start_number"
// 1). A failed fetch, no chunk found or a failed save store nothing more. The number of chunks
// stored.
std::size_t persist_attached_chunks(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& session_id,
                                    const std::vector<platform::Uuid>& chunk_ids);

// Records the servers of the user's preset on the conversation and returns the launches of
// its stdio servers, which the caller holds for it (McpProcessPool::set_conversation_activations)
// off its handler slot. A preset that cannot be read, or has no servers, changes nothing and
// gives none; nothing here fails.
McpLaunchList activate_preset_mcp_servers(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& session_id, const platform::Uuid& preset_id);

}  // namespace zarvo_backend::agent::turns
