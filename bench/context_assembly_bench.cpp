// What preparing the messages of one model call costs over a long conversation: the
// next-turn assembly plus the collapsed view of a 2,000-message history with tool traffic
// (a fifth of the results large), beside a plain copy of the same messages, which is the
// least any request building does.

#include "zarvo_bench.hpp"

#include <boost/json/object.hpp>

#include "agent/context/context_assembly.hpp"
#include "agent/context/history_view.hpp"

namespace context_assembly_bench {

namespace agent = zarvo_backend::agent;
namespace llm = zarvo_llm_core::types;

// The three vectors run in parallel: index i means the same message in each, so they must grow
// together. An empty mark means the message lies outside the running turn. The overrides are keyed
// by message id, not by index.
struct History {
  std::vector<llm::Message> messages;
  std::vector<std::optional<std::uint32_t>> marks;
  std::vector<std::optional<platform::Uuid>> ids;
  std::map<platform::Uuid, bool> overrides;
};

// Messages come in threes: a question, an assistant's tool call and its result. Dividing the index
// by three gives the call and its result the same id; messages 4 and 5 both carry call_1.
History make_history(std::size_t n) {
  History h;
  const std::string small(120, 's'), large(3000, 'L');
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "call_" + std::to_string(i / 3);
    llm::Message m;
    switch (i % 3) {
      case 0:
        m = llm::Message::user("question " + std::to_string(i) + " " + small);
        break;
      case 1:
        m = {
            llm::Role::Assistant,
            {llm::ContentBlock::Text{"looking"},
             llm::ContentBlock::ToolUse{id, "grep", boost::json::object{{"pattern", "x"}, {"path", "src"}}}}};
        break;
      default:
        // Every fifth result is large: those at indexes 2, 17 and 32 hold 3,000 characters, the
        // ones between them 120.
        m = {llm::Role::User,
             {llm::ContentBlock::ToolResult{id, (i / 3) % 5 == 0 ? large : small, std::nullopt,
                                            std::nullopt}}};
    }
    h.messages.push_back(std::move(m));
    // The last 30 messages belong to the running turn (iterations 1–10).
    h.marks.push_back(i + 30 >= n ? std::optional<std::uint32_t>(1 + (i + 30 - n) / 3) : std::nullopt);
    h.ids.push_back(platform::Uuid::v4());
  }
  // One message is overridden, so the lookup has an entry to find. This reads index 7, so n must
  // be at least 8.
  h.overrides[*h.ids[7]] = false;
  return h;
}

void BM_AssembleAndCollapse(benchmark::State& state) {
  const auto h = make_history(static_cast<std::size_t>(state.range(0)));
  const std::map<std::string, std::uint8_t> policies{{"checklist_state", 1}};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // The input is filled anew inside the timed loop, so its cost counts as part of the assembly.
    // The overrides go in by pointer, so the history must outlive the call.
    agent::context_assembly::NextTurnContextInput in;
    in.system_prompt = "You help.";
    in.messages = h.messages;
    in.message_iterations = h.marks;
    in.message_ids = h.ids;
    in.default_n = 2000;
    in.overrides = &h.overrides;
    // The collapse below takes both messages and marks from this result rather than from the
    // history, so that the two still match index for index.
    auto context = agent::context_assembly::assemble_next_turn_context(in);
    auto collapsed = agent::history_view::build_collapsed_messages(
        context.messages, context.message_iterations, 10, 1, 512, policies);
    sent = collapsed.messages.size();
    benchmark::DoNotOptimize(collapsed);
  }
  state.counters["messages_sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_AssembleAndCollapse)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The two steps alone, to show where the time goes.
void BM_AssembleOnly(benchmark::State& state) {
  const auto h = make_history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    agent::context_assembly::NextTurnContextInput in;
    in.messages = h.messages;
    in.message_iterations = h.marks;
    in.message_ids = h.ids;
    in.default_n = 2000;
    in.overrides = &h.overrides;
    benchmark::DoNotOptimize(agent::context_assembly::assemble_next_turn_context(in));
  }
}
BENCHMARK(BM_AssembleOnly)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Works on the raw history with no policies, while the combined benchmark collapses the assembled
// context with one policy. The separate times therefore need not add up to the combined one.
void BM_CollapseOnly(benchmark::State& state) {
  const auto h = make_history(static_cast<std::size_t>(state.range(0)));
  const std::map<std::string, std::uint8_t> policies;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        agent::history_view::build_collapsed_messages(h.messages, h.marks, 10, 1, 512, policies));
}
BENCHMARK(BM_CollapseOnly)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Copies the vector with all its strings and blocks, as the floor for the other figures.
void BM_PlainCopy(benchmark::State& state) {
  const auto h = make_history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<llm::Message> copy = h.messages;
    benchmark::DoNotOptimize(copy);
  }
}
// The same length and time unit as the other three, so the lines can be compared directly.
BENCHMARK(BM_PlainCopy)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace context_assembly_bench

BENCHMARK_MAIN();
