#pragma once
// The client of the Anthropic Messages API over Server-Sent Events.
//
// Each call sends one POST to the API's "/v1/messages", returns its stream at once, and
// feeds it from a task of its own that reads the event stream. Only a conversation call
// retries, and only on status 429 (three times, waiting as the answer's "retry-after"
// asks, else 5, 10 and 20 s, at most 60 s). Every error names the provider "claude".
//
//   ClaudeProvider provider(key);
//   auto stream = provider.stream_conversation(std::move(request));
//   while (auto item = stream.next()) …   // TextDelta…, ToolUseStart…, Usage, Stop, Done
//
// An "error" event inside a successful answer (an overloaded or aborted answer) ends the
// stream with ApiError and no Done: a cut answer is never reported as a whole one.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"
#include "platform/http_client.hpp"

namespace zarvo_llm_core::claude {

inline constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";
inline constexpr std::string_view kBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::string_view kWebSearchBeta = "web-search-2025-03-05";

// Waits `duration` unless `stop` fires first; false when it fired.
using SleepFunction = std::function<bool(std::chrono::seconds duration, std::stop_token stop)>;

// The sleep of the retry loop: a wait on a condition that only `stop` ends.
bool sleep_unless_stopped(std::chrono::seconds duration, std::stop_token stop);

class ClaudeProvider : public provider::LlmProvider {
 public:
  // The published API host, model kDefaultModel, a client built with the stream timeouts
  // 120 s and 600 s, and 600 s as the longest silence of a successful body.
  explicit ClaudeProvider(std::string api_key);
  // For tests: another base URL, a shorter silence and a sleep that does not wait.
  ClaudeProvider(std::string api_key, std::string base_url, std::chrono::milliseconds idle_timeout,
                 SleepFunction sleep);

  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  const platform::http_client::Client& client() const { return client_; }

  // The prompt as one user message with the provider's model; with a schema the answer is
  // asked for as JSON conforming to it. Text and Usage items; no retry.
  provider::CompletionStream stream_completion(
      std::string_view prompt, const std::optional<boost::json::value>& json_schema) const override;
  // One model call with tools, retried on 429. A request holding a FileUri block is refused
  // without a request (ApiError 400). A whole answer ends with Done.
  provider::ConversationStream stream_conversation(provider::CompletionRequest request) const override;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::chrono::milliseconds idle_timeout_;
  SleepFunction sleep_;
  platform::http_client::Client client_;
};

// The body of a conversation request (object members ordered by name): the model,
// max_tokens, streaming, the messages in their stored JSON form without "recovery",
// prompt-cache marks on the last block of the two checkpoint messages, on the system block
// and on the last ordinary tool, and the tools with "web_search" as the service's own
// search tool.
boost::json::value build_conversation_body(std::string_view model, const types::CompletionRequest& request);

// True when a tool of the request is named "web_search" (the request then needs the beta header).
bool uses_web_search(const types::CompletionRequest& request);

// The body of a completion request: the prompt as the one user message; with a schema,
// max_tokens 8192 and the extraction instruction with the indented schema as "system",
// else max_tokens 16384 and no "system".
boost::json::value build_completion_body(std::string_view model, std::string_view prompt,
                                         const std::optional<boost::json::value>& json_schema);

// The seconds a "retry-after" value asks for: visible ASCII reading as an unsigned whole
// number with an optional leading "+"; none for anything else (a date, a fraction, a sign).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The wait before retrying after the 429 of attempt `attempt` (1 to 3): the header's
// seconds when it has some, else 5 × 2^(attempt − 1); at most 60 s.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, unsigned attempt);

// The tool call being streamed in the current content block.
struct ToolUseAccumulator {
  std::string id;
  std::string name;
  std::string input_json;  // the "partial_json" fragments so far
  bool active = false;     // between a tool_use block's start and its stop

  // Replaces id and name, empties the input and marks the call active.
  void start(std::string new_id, std::string new_name);
};

// The token counts of the message's start, reported with its output count at its end.
struct UsageState {
  std::uint32_t input_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
};

// The thinking block being streamed: its signature arrives in pieces and is sent at its stop.
struct ThinkingState {
  std::string signature;
  bool active = false;
};

// The events of one event payload, updating the three states in place. A payload that
// is not JSON gives nothing and changes nothing; so do the service's closing, keep-alive
// and error events (see stream_error for the last).
std::vector<types::StreamEvent> extract_stream_events(std::string_view payload, UsageState& usage,
                                                      ToolUseAccumulator& tool, ThinkingState& thinking);
std::vector<types::StreamEvent> extract_stream_events(const boost::json::object& payload, UsageState& usage,
                                                      ToolUseAccumulator& tool, ThinkingState& thinking);

// The chunks of one event payload of a completion: Text for a delta's non-empty "text",
// Usage at the message's end with the input count the message's start left in `input_tokens`.
std::vector<types::LlmChunk> extract_chunks_from_claude_event(std::string_view payload,
                                                              std::uint32_t& input_tokens);
std::vector<types::LlmChunk> extract_chunks_from_claude_event(const boost::json::object& payload,
                                                              std::uint32_t& input_tokens);

// The failure an "error" event reports: ApiError "claude" with status 529 for
// "overloaded_error" and 500 for any other kind, and the error's "message" (the error
// object's text when it has none). None for every other payload.
std::optional<provider::LlmError> stream_error(const boost::json::object& payload);

// A text cut for a log line: its first 200 characters, followed by "…[+N bytes]" when
// N bytes were left out.
std::string truncate_for_log(std::string_view text);

}  // namespace zarvo_llm_core::claude
