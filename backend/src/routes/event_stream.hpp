#pragma once
// The answer of a run that reports its progress as named events on a channel: a 200 event
// stream relaying them in order until the channel ends, with the comment "keep-alive" after
// `keep_alive` without an event. A client that goes away stops the relay, not the run.

#include <chrono>

#include "models/workflows/orchestration_runs.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"

namespace zarvo_backend::routes {

platform::http::Response relay_run_events(platform::Receiver<models::orchestration::SseFrame> events,
                                          std::chrono::milliseconds keep_alive);

}  // namespace zarvo_backend::routes
