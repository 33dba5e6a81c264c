#pragma once
// The provider that never touches the network: it answers every prompt with one fixed
// text, and every conversation with an error telling the user how to configure a provider.

#include <memory>
#include <string>
#include <string_view>

#include "llm_core/provider.hpp"

namespace zarvo_llm_core::mock {

// The message of the conversation error.
inline constexpr std::string_view kNoProviderMessage =
    "No LLM provider is configured for this user. Add an API key in Settings \u2192 LLM, or set "
    "ANTHROPIC_API_KEY / GEMINI_API_KEY in the desktop environment.";

class MockLlmProvider : public provider::LlmProvider {
 public:
  static MockLlmProvider with_response(std::string_view response);
  const std::string& response() const { return *response_; }

  // The response in Text pieces of at most 50 bytes (never cutting a character), then
  // Usage with 100 input tokens and a quarter of the response's bytes as output tokens.
  // Every item is ready at once.
  provider::CompletionStream stream_completion(
      std::string_view prompt, const std::optional<boost::json::value>& json_schema) const override;
  // One item: ApiError from "mock", status 503, kNoProviderMessage.
  provider::ConversationStream stream_conversation(provider::CompletionRequest request) const override;

 private:
  explicit MockLlmProvider(std::shared_ptr<const std::string> response) : response_(std::move(response)) {}
  std::shared_ptr<const std::string> response_;
};

}  // namespace zarvo_llm_core::mock
