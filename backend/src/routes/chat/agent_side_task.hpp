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

#include "agent/turns/side_task.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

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

// The texts of a side task (agent/turns/side_task).
using zarvo_backend::agent::turns::render_focused_selection_block;
using zarvo_backend::agent::turns::side_task_summary;
using zarvo_backend::agent::turns::side_task_title;

// POST /api/agent/sessions/spawn-side-task: {"session_id", "status": "started"} once the
// child's turn is queued.
platform::http::Response spawn_side_task(const AppState& state, platform::http::Request& request);

void register_side_task_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
