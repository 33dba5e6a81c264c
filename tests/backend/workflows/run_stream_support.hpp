#pragma once
// What the run tests read of a workflow run's event stream, and the plain answer of the
// scripted model they run against.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "models/workflows/orchestration_runs.hpp"
#include "platform/channel.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"

namespace zarvo_run_test {

// One event of a run's stream: its name and its data (null when it has none).
struct Event {
  std::string name;
  boost::json::value data;
};

// Every event of the stream, waiting for each, until the run closes it.
inline std::vector<Event> drain(platform::Receiver<zarvo_backend::models::orchestration::SseFrame>& events) {
  std::vector<Event> out;
  while (auto frame = events.receive())
    out.push_back({std::string(frame->event),
                   frame->data.empty() ? boost::json::value() : boost::json::parse(frame->data)});
  return out;
}

// The same for a stream passed on as it comes from the start of a run.
inline std::vector<Event> drain(platform::Receiver<zarvo_backend::models::orchestration::SseFrame>&& events) {
  return drain(events);
}

// The names of the events, in order.
inline std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// A streamed answer of plain text that ends the turn, of 20 input and 3 output tokens.
inline zarvo_test::Reply text_answer(const std::string& text) {
  namespace sse = zarvo_test::openai_sse;
  return zarvo_test::Reply::sse(
      {sse::text(text), sse::finish("stop"), sse::usage(20, 3), std::string(sse::kDone)});
}

}  // namespace zarvo_run_test
