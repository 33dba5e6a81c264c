#pragma once
// The client of every service that speaks the OpenAI chat-completions protocol over
// Server-Sent Events: seven hosted services, the local model servers Ollama and LM Studio,
// and any other server named by its base URL.
//
// Each call sends one POST to the base URL followed by "/chat/completions" with streaming
// on, returns its stream at once, and feeds it from a task of its own that reads the
// event stream. Every error names the provider "openai", whatever the service.
//
//   auto provider = OpenAIProvider::from_backend(OpenAIBackend::Groq{}, key);
//   auto stream = provider.stream_conversation(std::move(request));
//   while (auto item = stream.next()) …   // TextDelta…, ToolUseStart…, Usage, Stop, Done

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm_core/http.hpp"
#include "llm_core/provider.hpp"
#include "llm_core/types.hpp"
#include "platform/http_client.hpp"

namespace zarvo_llm_core::openai {

// The services the client knows; Custom is any other server, by its base URL and model.
struct OpenAIBackend {
  struct OpenAI {
    bool operator==(const OpenAI&) const = default;
  };
  struct Groq {
    bool operator==(const Groq&) const = default;
  };
  struct DeepSeek {
    bool operator==(const DeepSeek&) const = default;
  };
  struct OpenRouter {
    bool operator==(const OpenRouter&) const = default;
  };
  struct Mistral {
    bool operator==(const Mistral&) const = default;
  };
  struct Together {
    bool operator==(const Together&) const = default;
  };
  struct Fireworks {
    bool operator==(const Fireworks&) const = default;
  };
  struct Ollama {
    bool operator==(const Ollama&) const = default;
  };
  struct LmStudio {
    bool operator==(const LmStudio&) const = default;
  };
  struct Custom {
    std::string base_url;
    std::string model;
    bool operator==(const Custom&) const = default;
  };
  using Variant = std::variant<OpenAI, Groq, DeepSeek, OpenRouter, Mistral, Together, Fireworks, Ollama,
                               LmStudio, Custom>;

  OpenAIBackend() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, OpenAIBackend>)OpenAIBackend(V&& v)
      : value(std::forward<V>(v)) {}

  // The provider key by which the rest of the system names the service ("openai", "groq", …,
  // "lmstudio", "custom").
  std::string_view provider_key() const;
  // The API base URL, without a trailing slash: the service's published host over HTTPS, the
  // local servers over plain HTTP by the loopback host name, Custom's own.
  std::string base_url() const;
  // The model used when a request names none.
  std::string default_model() const;
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  bool operator==(const OpenAIBackend&) const = default;

  Variant value;
};

class OpenAIProvider : public provider::LlmProvider {
 public:
  // The provider of these parts; `timeouts` also build its HTTP client.
  OpenAIProvider(std::string api_key, std::string base_url, std::string model, OpenAIBackend backend,
                 http::StreamTimeouts timeouts);

  // The service's base URL and default model; prefill timeout 600 s for the local servers
  // (a cold model may load for minutes) and 120 s for the others, chunk-idle timeout 600 s.
  static OpenAIProvider from_backend(OpenAIBackend backend, std::string api_key);
  // A Custom backend with this base URL and model; timeouts 120 s and 600 s.
  static OpenAIProvider with_base_url(std::string api_key, std::string base_url, std::string model);
  static OpenAIProvider with_base_url_and_timeouts(std::string api_key, std::string base_url,
                                                   std::string model, http::StreamTimeouts timeouts);

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const OpenAIBackend& backend() const { return backend_; }
  std::chrono::milliseconds prefill_timeout() const { return prefill_timeout_; }
  std::chrono::milliseconds chunk_idle_timeout() const { return chunk_idle_timeout_; }
  const platform::http_client::Client& client() const { return client_; }

  // The prompt as one user message with the provider's model, forced to JSON conforming to
  // `json_schema` when one is given; Text and Usage items.
  provider::CompletionStream stream_completion(
      std::string_view prompt, const std::optional<boost::json::value>& json_schema) const override;
  // One model call with tools. A request holding a FileUri block is refused without a
  // request (ApiError 400). A complete stream ends with Usage, Stop and Done, and so does one
  // whose body went silent too long (Stop reason Timeout).
  provider::ConversationStream stream_conversation(provider::CompletionRequest request) const override;

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  OpenAIBackend backend_;
  std::chrono::milliseconds prefill_timeout_;
  std::chrono::milliseconds chunk_idle_timeout_;
  platform::http_client::Client client_;
};

// A tool call as its deltas have built it so far.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool started = false;  // its ToolUseStart was emitted
};

// The state of one conversation stream, owned by its task.
struct OpenAIStreamState {
  std::map<std::uint64_t, PartialToolCall> tool_calls;  // by the index the service gives each call
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<types::StopReason> stop_reason;
  bool saw_tool_call = false;  // a ToolUseStart was emitted
  // The body ended with neither "[DONE]" nor a finish reason: the answer was cut off on the
  // way, and the closing events say no Stop.
  bool cut_off = false;
  // What the id of a call sent without one starts with, before its index. A stream takes a
  // prefix of its own, so that calls of different answers never share an id.
  std::string synthetic_id_prefix = "call_synth_";
};

// The body of a conversation request (object members ordered by name; the tools' schemas
// as given): the system text and the messages mapped to the service's roles, streaming with
// usage, max_tokens, and the tools when there are any. Nothing else: no temperature, no
// tool choice, and none of DeepSeek's reasoning members.
boost::json::value build_chat_body(std::string_view model, const types::CompletionRequest& request);

// The events of one parsed stream chunk: TextDelta, ThinkingDelta, and for tool-call
// deltas ToolUseInputDelta per argument fragment and ToolUseStart once a call has its name
// (its id, or the state's synthetic prefix and its index). Usage and the finish reason are
// kept in `state`.
std::vector<types::StreamEvent> process_chunk(OpenAIStreamState& state, const boost::json::value& chunk);

// The closing events: ToolUseComplete for each named call whose arguments parse (in index
// order; a call whose arguments do not parse is dropped with a warning), Usage, Stop (none
// for an answer cut off), Done.
std::vector<types::StreamEvent> finalize_stream(OpenAIStreamState state);

// The failure a payload reports in place of a chunk: a top-level "error" object gives
// ApiError "openai" with its integer "code" as status when that is 400 to 599 (else 500) and
// its "message" (the object's text when it has none).
std::optional<provider::LlmError> stream_error(const boost::json::value& payload);

}  // namespace zarvo_llm_core::openai
