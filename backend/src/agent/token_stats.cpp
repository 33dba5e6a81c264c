/*
 * Measures the parts of a model request and estimates what its tokens cost. Sizes are byte counts:
 * the system prompt as it stands, tools and messages as JSON.
 */
#include "agent/token_stats.hpp"

#include "platform/json.hpp"

namespace zarvo_backend::agent::token_stats {

namespace {

template <class T>
std::uint64_t json_size(const T& value) {
  try {
    return platform::json::to_string(value).size();
  } catch (const std::exception&) {
    // A value that cannot be serialised counts as 0, so measuring goes on.
    return 0;
  }
}

}  // namespace

RequestSizeBreakdown RequestSizeBreakdown::measure(
    const std::optional<std::string>& system, const std::vector<zarvo_llm_core::types::ToolDefinition>& tools,
    const std::vector<zarvo_llm_core::types::Message>& messages) {
  RequestSizeBreakdown b;
  b.system_chars = system ? system->size() : 0;
  b.tool_count = tools.size();
  for (const auto& t : tools) b.tool_chars += json_size(t);
  b.message_count = messages.size();
  for (const auto& m : messages) b.message_chars += json_size(m);
  return b;
}

std::uint64_t estimate_cost_micro_usd(std::string_view model, std::uint32_t input_tokens,
                                      std::uint32_t output_tokens) {
  // Prices are micro-dollars per million tokens; an unmatched model name costs 0.
  std::uint64_t in_price = 0, out_price = 0;
  if (model.size() >= 6 && model.starts_with("claude")) {
    in_price = 3'000'000;
    out_price = 15'000'000;
  } else if (model.size() >= 3 && model.starts_with("gpt")) {
    in_price = 2'500'000;
    out_price = 10'000'000;
  } else if (model.size() >= 6 && model.starts_with("gemini")) {
    in_price = 1'250'000;
    out_price = 5'000'000;
  }
  // For "claude", 1000 input and 200 output tokens give 3000 + 3000 = 6000 micro-dollars. Each
  // term rounds down separately.
  return input_tokens * in_price / 1'000'000 + output_tokens * out_price / 1'000'000;
}

}  // namespace zarvo_backend::agent::token_stats
