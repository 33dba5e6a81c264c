/*
 * Turns a run's events into server-sent event answers, from one of two sources. One relay drains a
 * channel until it ends; the other replays a stored history and then follows a live subscription.
 * Both move their source into shared ownership, write from the callback given to the response, and
 * return at the first write that fails.
 */
#include "routes/event_stream.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/log.hpp"

namespace zarvo_backend::routes {

namespace http = platform::http;
namespace streams = services::workflow_run_streams;
using models::orchestration::SseFrame;

namespace {

constexpr std::string_view kEventStreamTarget = "zarvo_backend::routes::event_stream";

}  // namespace

http::Response relay_run_events(platform::Receiver<SseFrame> events, std::chrono::milliseconds keep_alive,
                                std::string_view keep_alive_text) {
  // Held by shared_ptr so that the callback can be copied even if the receiver cannot, and the
  // channel lives as long as the callback.
  auto channel = std::make_shared<platform::Receiver<SseFrame>>(std::move(events));
  return http::Response::sse(
      [channel, keep_alive, text = std::string(keep_alive_text)](http::SseStream& sse) {
        auto last_write = std::chrono::steady_clock::now();
        while (sse.open()) {
          std::optional<SseFrame> frame;
          // The deadline counts from the last write: with a keep_alive of 15 s and a write at 10
          // s, a comment is due at 25 s.
          auto wait = channel->receive_until(last_write + keep_alive, frame, sse.stop_token());
          if (wait == decltype(wait)::Ended) return;
          bool sent = wait == decltype(wait)::Item ? sse.send(frame->event, frame->data) : sse.comment(text);
          if (!sent) return;
          last_write = std::chrono::steady_clock::now();
        }
      });
}

http::Response relay_attached_run(streams::AttachedRun attached, std::chrono::milliseconds keep_alive) {
  auto run = std::make_shared<streams::AttachedRun>(std::move(attached));
  return http::Response::sse([run, keep_alive](http::SseStream& sse) {
    for (const auto& event : run->history)
      if (!sse.send(event->event, event->data)) return;
    run->history.clear();
    auto last_write = std::chrono::steady_clock::now();
    while (sse.open()) {
      auto wait = keep_alive - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - last_write);
      // Waits for the rest of the interval: with 15000 ms and 4000 ms gone, 11000 ms. Once more
      // than the interval has passed the difference is negative and is raised to zero.
      auto batch = run->subscription.next(std::max(wait, std::chrono::milliseconds(0)), sse.stop_token());
      if (batch.lost > 0)
        platform::log::warn(kEventStreamTarget,
                            "[workflow-run-stream] subscriber lagged by {} events; skipping", batch.lost);
      for (const auto& event : batch.events)
        if (!sse.send(event->event, event->data)) return;
      // Tested after the sends, so events that arrive together with the end still go out.
      if (batch.ended) return;
      auto now = std::chrono::steady_clock::now();
      if (!batch.events.empty()) {
        last_write = now;
      } else if (now - last_write >= keep_alive) {
        if (!sse.comment("keep-alive")) return;
        last_write = now;
      }
    }
  });
}

}  // namespace zarvo_backend::routes
