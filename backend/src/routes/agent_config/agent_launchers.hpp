#pragma once
// Launchers inside a conversation: the ones that fit what the conversation is about (plus the
// contextless ones), and the switch of the conversation to one of them.

#include <boost/describe/class.hpp>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

struct ApplyLauncherRequest {
  platform::Uuid launcher_id;
};
BOOST_DESCRIBE_STRUCT(ApplyLauncherRequest, (), (launcher_id))
ZARVO_JSON_RECORD(ApplyLauncherRequest)

inline constexpr const char* kLauncherNoPathsText =
    "applying this launcher would enable path-scoping with no paths in scope";

// GET /api/agent/conversations/{id}/launchers: {"launchers": [RelevantLauncher, ...]}.
platform::http::Response list_conversation_launchers(const AppState& state, platform::http::Request& request);
// POST /api/agent/conversations/{id}/launcher: the switch's outcome.
platform::http::Response apply_conversation_launcher(const AppState& state, platform::http::Request& request);

void register_launcher_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
