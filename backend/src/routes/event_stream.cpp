#include "routes/event_stream.hpp"

#include <memory>
#include <optional>

namespace zarvo_backend::routes {

namespace http = platform::http;
using models::orchestration::SseFrame;

http::Response relay_run_events(platform::Receiver<SseFrame> events, std::chrono::milliseconds keep_alive) {
  auto channel = std::make_shared<platform::Receiver<SseFrame>>(std::move(events));
  return http::Response::sse([channel, keep_alive](http::SseStream& sse) {
    auto last_write = std::chrono::steady_clock::now();
    while (sse.open()) {
      std::optional<SseFrame> frame;
      auto wait = channel->receive_until(last_write + keep_alive, frame, sse.stop_token());
      if (wait == decltype(wait)::Ended) return;
      bool sent =
          wait == decltype(wait)::Item ? sse.send(frame->event, frame->data) : sse.comment("keep-alive");
      if (!sent) return;
      last_write = std::chrono::steady_clock::now();
    }
  });
}

}  // namespace zarvo_backend::routes
