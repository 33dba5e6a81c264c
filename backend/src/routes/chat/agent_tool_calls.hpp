#pragma once
// The tool calls recorded in a conversation: the full body of a result the history carries only
// as a handle, and the replay of a recorded call, run again now with the conversation's scope and
// provider and answered without storing anything.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/turns/conversation_refresh.hpp"
#include "agent/types.hpp"
#include "models/agent.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

struct ReplayToolCallRequest {
  std::vector<std::string> fs_roots;
  std::vector<std::string> fs_write_roots;
};
BOOST_DESCRIBE_STRUCT(ReplayToolCallRequest, (), (fs_roots, fs_write_roots))
ZARVO_JSON_RECORD(ReplayToolCallRequest)

struct RecordedToolUse {
  std::string name;
  boost::json::value input;
};

// The first `tool_use` block with this id, in message order; a message whose content does not
// read as content blocks is skipped whole.
std::optional<RecordedToolUse> find_tool_use_by_id(const std::vector<models::agent::AgentMessage>& messages,
                                                   std::string_view tool_use_id);

using zarvo_backend::agent::turns::scope_of_session;

platform::http::Response get_tool_result_blob(const AppState& state, platform::http::Request& request);
platform::http::Response replay_tool_call(const AppState& state, platform::http::Request& request);

void register_tool_call_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
