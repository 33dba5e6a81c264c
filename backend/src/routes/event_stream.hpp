#pragma once
// The answers of runs that report their progress as named events. A run's own channel: a 200
// event stream relaying its events in order until the channel ends, with a keep-alive comment
// (`keep_alive_text`) after `keep_alive` without an event. A run attached to late: its history,
// then its live events, with the comment "keep-alive". A client that goes away stops the relay,
// not the run.

#include <chrono>
#include <string_view>

#include "models/workflows/orchestration_runs.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace zarvo_backend::routes {

platform::http::Response relay_run_events(platform::Receiver<models::orchestration::SseFrame> events,
                                          std::chrono::milliseconds keep_alive,
                                          std::string_view keep_alive_text = "keep-alive");

// Replays the history, then follows the subscription until the run's stream closes. A reader
// that fell behind the live tail logs how many events it lost and goes on with those still held.
platform::http::Response relay_attached_run(services::workflow_run_streams::AttachedRun attached,
                                            std::chrono::milliseconds keep_alive);

}  // namespace zarvo_backend::routes
