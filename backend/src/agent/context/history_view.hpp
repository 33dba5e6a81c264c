#pragma once
// The copy of a turn's messages that the model is sent: old tool calls keep their shape but
// large inputs and results are replaced by short placeholders that say what was there, how
// big it was and how to get it back. The stored conversation is never changed.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm_core/types.hpp"

namespace zarvo_backend::agent::history_view {

using zarvo_llm_core::types::Message;

// A member of an old tool input longer than this (as compact JSON) is left out.
inline constexpr std::size_t kMaxKeptInputMember = 512;

struct CollapsedHistory {
  std::vector<Message> messages;
  std::uint64_t collapsed_blocks = 0;
  std::uint64_t collapsed_chars = 0;
};

// Messages of iterations older than `current_iteration` − `keep` and history messages
// (no iteration) are old; pinned messages (iteration 0) never are. In an old message a
// tool input of at least `min_bytes` loses its members longer than 512 bytes, and a
// tool result of at least `min_bytes` that is not an error becomes a placeholder unless
// `policies` gives its tool 1 (keep). Lists of different lengths give the messages
// unchanged (logged).
CollapsedHistory build_collapsed_messages(std::span<const Message> messages,
                                          std::span<const std::optional<std::uint32_t>> iterations,
                                          std::uint32_t current_iteration, std::uint32_t keep,
                                          std::uint64_t min_bytes,
                                          const std::map<std::string, std::uint8_t>& policies);

}  // namespace zarvo_backend::agent::history_view
