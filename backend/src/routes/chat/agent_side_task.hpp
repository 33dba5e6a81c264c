#pragma once
// Side tasks: an instruction run against a text selection of a conversation, in a new child
// conversation ("selection_spawn") that starts from the selection (and the rows the user
// pointed at) and runs one turn in the background. With `report_back`, the child's final
// answer is recorded in the parent as a "side_task_result" step and announced on the parent's
// running stream as "side_task_completed".

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::agent::types {
struct ConversationState;
}

namespace zarvo_backend::routes::agent {

struct SpawnSideTaskRequest {
  std::string instruction;
  std::string selection_text;
  std::optional<std::string> full_message;
  std::optional<std::vector<platform::Uuid>> input_row_ids;
  std::optional<platform::Uuid> parent_session_id;
  bool report_back = false;
};
BOOST_DESCRIBE_STRUCT(SpawnSideTaskRequest, (),
                      (instruction, selection_text, full_message, input_row_ids, parent_session_id,
                       report_back))
ZARVO_JSON_RECORD(SpawnSideTaskRequest)

// The excerpt as the child sees it: the tool input {"full_message", "selection",
// "source_session_id"} and the quoted text, with the full message for context when given.
std::pair<boost::json::object, std::string> render_focused_selection_block(
    std::string_view selection, const std::optional<std::string>& full_message,
    const std::optional<platform::Uuid>& parent_session_id);

// "Side task: " and the (trimmed) instruction on one line, cut to 48 characters with "…".
std::string side_task_title(std::string_view instruction);

// The text of the last assistant message, trimmed, cut to 280 characters with "…"; empty
// when there is none.
std::string side_task_summary(const zarvo_backend::agent::types::ConversationState& conversation);

// POST /api/agent/sessions/spawn-side-task: {"session_id", "status": "started"} once the
// child's turn is queued.
platform::http::Response spawn_side_task(const AppState& state, platform::http::Request& request);

void register_side_task_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
