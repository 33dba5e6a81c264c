#pragma once
// Sizes and token estimates of LLM requests, and the built-in cost estimate.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "llm_core/types.hpp"

namespace zarvo_backend::agent::token_stats {

// `bytes` divided by 3.5, rounded to the nearest whole number (halves away from zero).
constexpr std::uint64_t estimate_tokens(std::uint64_t bytes) {
  return (4 * bytes + 7) / 14;
}

// The size of one request, in bytes of its JSON texts.
struct RequestSizeBreakdown {
  std::uint64_t system_chars = 0;
  std::uint64_t tool_count = 0;
  std::uint64_t tool_chars = 0;
  std::uint64_t message_count = 0;
  std::uint64_t message_chars = 0;

  // Each definition and message measured as its compact JSON; one that cannot be written counts 0.
  static RequestSizeBreakdown measure(const std::optional<std::string>& system,
                                      const std::vector<zarvo_llm_core::types::ToolDefinition>& tools,
                                      const std::vector<zarvo_llm_core::types::Message>& messages);
  std::uint64_t total_chars() const { return system_chars + tool_chars + message_chars; }
};

// The length of the message's compact JSON text, counted without writing it (tool inputs
// and recovery hints are written); 0 when a part cannot be written.
std::uint64_t message_json_size(const zarvo_llm_core::types::Message& message);

// Micro-dollars by the model name's start: "claude" 3/15, "gpt" 2.5/10, "gemini" 1.25/5 USD per
// million input/output tokens; any other model 0.
std::uint64_t estimate_cost_micro_usd(std::string_view model, std::uint32_t input_tokens,
                                      std::uint32_t output_tokens);

}  // namespace zarvo_backend::agent::token_stats
