#pragma once
// The context blocks of a turn: what the model is told besides the conversation, given as
// a synthetic tool call followed by its result and inserted at the head of the messages
// assembled for one request (after the summary message), never stored. The context step
// builds all nine in their order: checklist, pending changes, experience index, project
// map, project configuration, AGENT.md, error log, working-document template, working
// document; each inserted before the ones built earlier.

#include <array>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/context/context_assembly.hpp"
#include "llm_core/types.hpp"

namespace zarvo_backend::agent::tool {
struct ToolContext;
}

namespace zarvo_backend::agent::context_blocks {

using zarvo_llm_core::types::Message;
using BlockPair = std::pair<Message, Message>;

// The tool names of the nine blocks, in the order they are built.
inline constexpr std::array<std::string_view, 9> kBlockNames = {
    "checklist_state",   "pending_changes_state", "load_experience_index",
    "project_structure", "load_project_config",   "load_agent_instructions",
    "error_log",         "working_doc_template",  "session_working_document"};

// `prefix` followed by a new random UUID.
std::string new_id(std::string_view prefix);

// An assistant message with the call (`id`, `name`, `input`) and a user message with its
// result `text` (`is_error` as given; absent leaves the flag out).
BlockPair make_pair(std::string id, std::string name, std::string text, std::optional<bool> is_error = false,
                    boost::json::object input = {});

// Inserts the pair at the head of the context (after a leading summary message); both
// messages carry no iteration number.
void insert(context_assembly::NextTurnContext& context, BlockPair pair);

// The project configuration block: `format_config` of `.qelmar/project.json` of `root`;
// nothing when the file is missing, unreadable or not a configuration.
void inject_project_config(context_assembly::NextTurnContext& context, const std::string& root);

// The most of `.qelmar/AGENT.md` the agent instructions block shows.
inline constexpr std::size_t kAgentInstructionsCap = 32768;

// The agent instructions block: `.qelmar/AGENT.md` of `root` as it stands, when it is not
// blank; a longer file shows its first kAgentInstructionsCap bytes (at a character boundary)
// and a note that says it was cut. Nothing when missing or unreadable.
void inject_agent_instructions(context_assembly::NextTurnContext& context, const std::string& root);

// The working-document template block: `.qelmar/working_doc.json` of `root` (written with
// the built-in template when missing), rendered as the prompt section; nothing for a file
// that is not a template.
void inject_working_doc_template(context_assembly::NextTurnContext& context, const std::string& root);

// The working-document block: the session's working document, when its rendering is not
// empty; nothing when it cannot be loaded.
void inject_working_document(context_assembly::NextTurnContext& context, const tool::ToolContext& ctx);

// Every block the context allows, in their order; no failure leaves this step.
void add_context_blocks(context_assembly::NextTurnContext& context, const tool::ToolContext& ctx);

}  // namespace zarvo_backend::agent::context_blocks
