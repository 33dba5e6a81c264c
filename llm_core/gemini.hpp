#pragma once
// The client of the Gemini API's streamed content generation over Server-Sent Events.
//
// Each call sends one POST to "<base>/v1beta/models/<model>:streamGenerateContent?alt=sse",
// returns its stream at once, and feeds it from a task of its own that reads the event
// stream. There are no retries; every error names the provider "gemini". This is the one
// client that sends FileUri blocks (as "fileData").
//
//   GeminiProvider provider(key);
//   auto stream = provider.stream_conversation(std::move(request));
//   while (auto item = stream.next()) …   // TextDelta…, ToolUseStart, ToolUseComplete…, Usage, Stop, Done
//
// The service gives function calls no ids; each call gets one of its own, "call_" and
// random hex, unique across the turns of a conversation, so that results stored by call
// id are paired with the right call.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"
#include "platform/http_client.hpp"

namespace zarvo_llm_core::gemini {

inline constexpr std::string_view kDefaultModel = "gemini-2.5-flash";
inline constexpr std::string_view kBaseUrl = "https://generativelanguage.googleapis.com";

class GeminiProvider : public provider::LlmProvider {
 public:
  // The published API host, model kDefaultModel, a client built with the stream timeouts
  // 120 s and 600 s, and 600 s as the longest silence of a successful body.
  explicit GeminiProvider(std::string api_key);
  // For tests: another base URL and a shorter silence.
  GeminiProvider(std::string api_key, std::string base_url, std::chrono::milliseconds idle_timeout);

  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  const platform::http_client::Client& client() const { return client_; }

  // The prompt as one content entry with the provider's model; with a schema the answer
  // is asked for as JSON conforming to it. Text and Usage items.
  provider::CompletionStream stream_completion(
      std::string_view prompt, const std::optional<boost::json::value>& json_schema) const override;
  // One model call with tools. A whole answer ends with Usage, Stop and Done.
  provider::ConversationStream stream_conversation(provider::CompletionRequest request) const override;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::chrono::milliseconds idle_timeout_;
  platform::http_client::Client client_;
};

// The URL of a streamed call; the model is inserted as it stands.
std::string stream_url(std::string_view base_url, std::string_view model);

// The body of a conversation request (object members ordered by name): "contents" with
// the roles "user" and "model" (parts: texts, function calls, function responses named
// after their calls, file data; thinking, images and empty texts are left out, and so is
// a message without parts), "generationConfig" with the output limit, "systemInstruction"
// when the request has a system text, and one "functionDeclarations" entry for the tools.
boost::json::value build_conversation_body(const types::CompletionRequest& request);

// The body of a completion request: the prompt as the one content entry; with a schema,
// JSON output conforming to it and 8192 output tokens, else 16384.
boost::json::value build_completion_body(std::string_view prompt,
                                         const std::optional<boost::json::value>& json_schema);

// A new function-call id: "call_" and 16 random hexadecimal digits.
std::string new_call_id();

// The state of one conversation stream, owned by its task.
struct GeminiStreamState {
  bool saw_function_call = false;
  std::optional<types::StopReason> pending_stop;  // from the last finish reason
  std::uint32_t prompt_tokens = 0;                // from the last "usageMetadata"
  std::uint32_t output_tokens = 0;
};

// The events of one parsed payload: TextDelta for each non-empty text part of the first
// candidate, ToolUseStart and ToolUseComplete for each function call (input {} without
// "args"). The finish reason and the token counts are kept in `state`.
std::vector<types::StreamEvent> process_payload(GeminiStreamState& state, const boost::json::object& payload);

// The closing events of a body that ended normally: Usage, Stop, Done.
std::vector<types::StreamEvent> finish_stream(const GeminiStreamState& state);

// The chunks of one payload of a completion: Text for the first part's non-empty text,
// Usage when the payload reports usage. A payload that is not JSON gives nothing.
std::vector<types::LlmChunk> extract_chunks_from_gemini_json(std::string_view payload);
std::vector<types::LlmChunk> extract_chunks_from_gemini_json(const boost::json::object& payload);

}  // namespace zarvo_llm_core::gemini
