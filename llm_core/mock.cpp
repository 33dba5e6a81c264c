/*
 * Builds the complete list of items inside the call and hands it to ready_stream, so it needs
 * neither a request nor a task of its own.
 */
#include "llm_core/mock.hpp"

#include <vector>

namespace zarvo_llm_core::mock {

namespace {

constexpr std::size_t kPieceBytes = 50;

bool is_continuation(char byte) {
  // UTF-8 continuation bytes have the bit form 10xxxxxx.
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

}  // namespace

MockLlmProvider MockLlmProvider::with_response(std::string_view response) {
  return MockLlmProvider(std::make_shared<const std::string>(response));
}

provider::CompletionStream MockLlmProvider::stream_completion(
    std::string_view, const std::optional<boost::json::value>&) const {
  using types::LlmChunk;
  const std::string& text = *response_;
  std::vector<provider::LlmResult<LlmChunk>> items;
  std::size_t start = 0;
  while (start < text.size()) {
    // If a three-byte character fills bytes 49 to 51, the cut at 50 steps back to 49 and the
    // character opens the next piece. The bound start + 1 keeps each piece at one byte or more, so
    // the loop advances even on malformed text.
    std::size_t end = std::min(start + kPieceBytes, text.size());
    // A cut inside a character moves back to where the character begins.
    while (end < text.size() && end > start + 1 && is_continuation(text[end])) --end;
    items.emplace_back(LlmChunk(LlmChunk::Text{text.substr(start, end - start)}));
    start = end;
  }
  items.emplace_back(LlmChunk(LlmChunk::Usage{100, static_cast<std::uint32_t>(text.size() / 4)}));
  return provider::ready_stream<LlmChunk>(std::move(items));
}

provider::ConversationStream MockLlmProvider::stream_conversation(provider::CompletionRequest) const {
  std::vector<provider::LlmResult<types::StreamEvent>> items;
  items.emplace_back(
      provider::LlmError(provider::LlmError::ApiError{"mock", 503, std::string(kNoProviderMessage)}));
  return provider::ready_stream<types::StreamEvent>(std::move(items));
}

}  // namespace zarvo_llm_core::mock
