#pragma once
// The process manager's controls over one of the caller's processes: pause, resume,
// stop, and the immediate stop of a conversation. Each changes the row with one guarded
// UPDATE, then wakes the gate's waiters or stops the conversation's turn task.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::processes {

inline constexpr const char* kStopImmediateKindText =
    "stop-immediate is only supported for Conversation processes, not '";

platform::http::Response pause_process(const AppState& state, platform::http::Request& request);
platform::http::Response resume_process(const AppState& state, platform::http::Request& request);
platform::http::Response stop_process(const AppState& state, platform::http::Request& request);
platform::http::Response stop_process_immediate(const AppState& state, platform::http::Request& request);

void register_control_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::processes
