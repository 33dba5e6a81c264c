#pragma once
// Summarising the older part of a conversation: where the summarised part ends, the
// transcript the summarizer reads, its system prompt and the summarizer call itself.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"

namespace zarvo_backend::agent::compaction {

using zarvo_llm_core::types::Message;

inline constexpr std::uint32_t kSummaryMaxTokens = 2048;
inline constexpr std::string_view kUserPromptLead =
    "Summarize the following conversation transcript according to the section structure in your system "
    "prompt:\n\n";

// The number of leading messages that may be summarised: the index of the first message
// with an iteration mark (or the count when none has one), minus 1, or 0.
std::size_t find_compaction_cut(std::span<const std::optional<std::uint32_t>> iterations);

// "--- Message n (USER|ASSISTANT) ---" and every block of each message, for the summarizer.
std::string format_messages_for_summary(std::span<const Message> messages);

// The summarizer's fixed prompt (865 bytes), followed by the user's notes when they are
// not blank.
std::string summarizer_system_prompt_with_user_notes(std::optional<std::string_view> user_notes);

// One streamed call of `provider` that summarises `messages` (no tools, 2048 output
// tokens). The answer as received, or the stream's error, or an API error of provider
// "compaction" when the answer is blank. A stop returns what was read so far as an error.
zarvo_llm_core::provider::LlmResult<std::string> generate_summary(
    const zarvo_llm_core::provider::LlmProvider& provider, std::span<const Message> messages,
    std::optional<std::string_view> user_notes, std::stop_token stop = {});

}  // namespace zarvo_backend::agent::compaction
