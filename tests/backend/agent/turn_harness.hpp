/*
 * Gives a test everything one agent turn needs, so that it only has to queue replies, register
 * tools and compare events. The reply builders turn plain arguments into complete streams, and the
 * fixture points the client at the fake server that plays them back. A test queues its replies
 * before the turn starts, since the turn asks for them as it goes. Conversation state, context,
 * tool registry and server live in the fixture, so a second turn in the same test continues the
 * conversation of the first.
 */
#pragma once
// Runs agent turns against a scripted OpenAI-compatible service on 127.0.0.1 through the
// real client, with stand-in tools, and collects every event the turn sends.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/loop/agentic_loop.hpp"
#include "agent/registry.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_turn_test {

namespace json = boost::json;
namespace sse = zarvo_test::openai_sse;
using zarvo_backend::agent::tool::AgentTool;
using zarvo_backend::agent::tool::ToolCategory;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_backend::agent::types::AgentEvent;
using zarvo_llm_core::types::ToolDefinition;

// A tool whose answer is computed from its arguments.
class StandInTool : public AgentTool {
 public:
  using Body = std::function<ToolResult(const json::value& args, const ToolContext& ctx)>;
  // The body decides everything about a call: it may return a result, throw, or count calls
  // through captured references.
  StandInTool(std::string name, Body body, ToolCategory category = ToolCategory::Query)
      : name_(std::move(name)), body_(std::move(body)), category_(category) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override {
    // The schema names no properties, so a test can send any arguments it likes.
    return {name_, "Stand-in " + name_, json::object{{"type", "object"}}};
  }
  ToolCategory category() const override { return category_; }
  ToolResult call(json::value args, const ToolContext& ctx) const override { return body_(args, ctx); }

 private:
  std::string name_;
  Body body_;
  ToolCategory category_;
};

inline std::unique_ptr<AgentTool> answering(std::string name, std::string answer) {
  // The answer is captured by value because the tool outlives this function's arguments.
  return std::make_unique<StandInTool>(
      name, [answer](const json::value&, const ToolContext&) { return ToolResult::success(answer); });
}

// One streamed answer that calls tools: (id, name, arguments) each, then "tool_calls".
inline zarvo_test::Reply tool_reply(const std::vector<std::array<std::string, 3>>& calls,
                                    std::uint32_t in = 11, std::uint32_t out = 7) {
  std::vector<std::string> pieces;
  std::uint64_t index = 0;
  // Each call gets its own index, 0, 1 and so on, because a streamed tool-call piece is matched to
  // its call by that number.
  for (const auto& [id, name, args] : calls) pieces.push_back(sse::tool_calls({{index++, id, name, args}}));
  pieces.push_back(sse::finish("tool_calls"));
  // Usage follows the finish piece and comes before the end marker, so the token counts arrive
  // after the content is complete.
  pieces.push_back(sse::usage(in, out));
  pieces.emplace_back(sse::kDone);
  return zarvo_test::Reply::sse(std::move(pieces));
}

// One streamed text answer.
inline zarvo_test::Reply text_reply(const std::string& text, std::uint32_t in = 20, std::uint32_t out = 3) {
  return zarvo_test::Reply::sse(
      {sse::text(text), sse::finish("stop"), sse::usage(in, out), std::string(sse::kDone)});
}

inline std::vector<std::string> types_of(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// How often `needle` occurs in `haystack`.
inline int occurrences(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // Each search starts behind the previous match, so overlaps are not counted: "aa" occurs once in
  // "aaa". `needle` must not be empty, since the position would then stop advancing.
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

class TurnSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // The client is built here because it needs the address of the running server. A test may
    // replace provider_ before it calls run.
    provider_ = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", server_.url("/v1"), "test-model"));
    ctx_.db = shared_pool();
    ctx_.user_id = user_;
  }

  // Inserts a session for user_ and returns its generated id. `capture` sets capture_snapshots;
  // the caller still has to put the id into the context or the state.
  platform::Uuid new_session(bool capture) {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, capture_snapshots) VALUES ($1, '', "
            "'s', $2) "
            "RETURNING session_id",
            {platform::pg::uuid(user_), platform::pg::boolean(capture)})
        .one()
        .get<platform::Uuid>(0);
  }

  // Runs one turn on state_ and returns every event it sent, read by a reader thread.
  std::vector<AgentEvent> run(std::optional<std::string> user_text,
                              zarvo_backend::agent::loop_limits::LoopConfig config = {},
                              std::stop_token stop = {}) {
    auto [tx, rx] = platform::channel<AgentEvent>(256);
    std::vector<AgentEvent> events;
    // The reader starts before the turn, so events are taken out while the turn is still producing
    // them.
    std::thread reader([&events, rx = std::move(rx)]() mutable {
      while (auto e = rx.receive()) events.push_back(std::move(*e));
    });
    zarvo_backend::agent::agentic_loop::run_turn(std::move(user_text), provider_, registry_, state_, config,
                                                 ctx_, std::move(tx), nullptr, stop);
    // The reader stops once the turn has let go of tx and the channel is empty. It writes to
    // `events`, so it must be joined before the vector is returned.
    reader.join();
    return events;
  }

  zarvo_test::FakeLlmServer server_;
  std::shared_ptr<zarvo_llm_core::openai::OpenAIProvider> provider_;
  zarvo_backend::agent::registry::ToolRegistry registry_;
  // This must stay above state_, whose initialiser uses it. The random value keeps the rows of one
  // test apart from those of another.
  platform::Uuid user_ = platform::Uuid::v4();
  zarvo_backend::agent::types::ConversationState state_{user_, "You help.", {}, ""};
  ToolContext ctx_;
};

}  // namespace zarvo_turn_test
