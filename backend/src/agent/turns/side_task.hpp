#pragma once
// The texts of a side task, the one-turn child conversation that runs an instruction against a
// text selection of another conversation: the prompt section it adds, the excerpt it starts
// from, its title and the summary it reports back.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/uuid.hpp"

namespace zarvo_backend::agent::types {
struct ConversationState;
}

namespace zarvo_backend::agent::turns {

// Appended to a side task's system prompt.
inline constexpr std::string_view kSideTaskPrompt =
    "\n\n---\n\nYou are a focused **side task** spawned from a text selection the user highlighted in "
    "another conversation. The highlighted excerpt is in your context as a `focused_selection` block. Do "
    "exactly what the user's instruction asks against that excerpt (and any grounding rows), then stop "
    "\u2014 keep the work narrow.\n";

// The excerpt as the child sees it: the tool input {"full_message", "selection",
// "source_session_id"} and the quoted text, with the full message for context when given.
std::pair<boost::json::object, std::string> render_focused_selection_block(
    std::string_view selection, const std::optional<std::string>& full_message,
    const std::optional<platform::Uuid>& parent_session_id);

// "Side task: " and the (trimmed) instruction on one line, cut to 48 characters with "…".
std::string side_task_title(std::string_view instruction);

// The text of the last assistant message, trimmed, cut to 280 characters with "…"; empty
// when there is none.
std::string side_task_summary(const types::ConversationState& conversation);

}  // namespace zarvo_backend::agent::turns
