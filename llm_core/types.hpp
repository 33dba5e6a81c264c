#pragma once
// The provider-neutral data of an LLM conversation: messages and their content blocks,
// the request of a streamed conversation, and what a stream brings back.
//
// JSON forms (platform/json.hpp): platform::json::to_string gives compact text with the
// members in the order below; platform::json::write gives a JSON value (members ordered
// by name, like every value kept in memory). Content blocks are read with
// platform::json::read<ContentBlock> or read<std::vector<ContentBlock>>; StreamEvent and
// LlmChunk are read the same way. A block is {"type": tag, fields…} with the optional
// members left out when absent.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_llm_core::types {

enum class Role { User, Assistant };
BOOST_DESCRIBE_ENUM(Role, User, Assistant)
ZARVO_JSON_ENUM(Role)

// "user" or "assistant".
std::string_view role_text(Role role);

// An image given inline: the kind of source, the image's MIME type and its data.
struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;
  bool operator==(const ImageSource&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImageSource, (), (type, media_type, data))
ZARVO_JSON_RECORD(ImageSource)

// One piece of a message. Copies are deep: a copy shares nothing with its original.
struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // The model's reasoning, with the provider's signature of it when one was sent.
  struct Thinking {
    std::string text;
    std::optional<std::string> signature;
    bool operator==(const Thinking&) const = default;
  };
  // A tool call by the model.
  struct ToolUse {
    std::string id;
    std::string name;
    boost::json::value input;
    bool operator==(const ToolUse&) const = default;
  };
  // The outcome of the call whose id is `tool_use_id`.
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error;
    // How the user can let a refused call succeed (the tool's recovery hint).
    std::optional<boost::json::value> recovery;
    bool operator==(const ToolResult&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  // A file referenced by URI, for providers that read files that way.
  struct FileUri {
    std::string uri;
    std::string mime_type;
    bool operator==(const FileUri&) const = default;
  };
  using Variant = std::variant<Text, Thinking, ToolUse, ToolResult, Image, FileUri>;

  ContentBlock() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, ContentBlock>)ContentBlock(V&& v)
      : value(std::forward<V>(v)) {}

  // "text", "thinking", "tool_use", "tool_result", "image" or "file_uri".
  std::string_view tag() const;
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const ContentBlock&) const = default;

  Variant value;
};
ZARVO_JSON_RECORD(ContentBlock)

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;

  // A user message of one Text block holding `text` (empty included).
  static Message user(std::string_view text);
  bool operator==(const Message&) const = default;
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content))
ZARVO_JSON_RECORD(Message)

// A tool as offered to the model. As text: {"name","description","input_schema"} in this order.
struct ToolDefinition {
  std::string name;
  std::string description;
  boost::json::value input_schema;
  bool operator==(const ToolDefinition&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolDefinition, (), (name, description, input_schema))
ZARVO_JSON_RECORD(ToolDefinition)

// The request of one streamed conversation call. Written with "system" and "model" as
// null when absent and the last three members left out when absent.
struct CompletionRequest {
  std::optional<std::string> system;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::uint32_t max_tokens = 0;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  // Indices into `messages`: the message whose last block carries a prompt-cache breakpoint.
  std::optional<std::uint64_t> cache_checkpoint_index;
  std::optional<std::uint64_t> within_turn_cache_index;
};
BOOST_DESCRIBE_STRUCT(CompletionRequest, (),
                      (system, messages, tools, max_tokens, model, reasoning_effort, cache_checkpoint_index,
                       within_turn_cache_index))
ZARVO_JSON_RECORD(CompletionRequest)

// Why the model stopped. JSON texts "end_turn", "tool_use", "max_tokens", "error", "timeout".
enum class StopReason { EndTurn, ToolUse, MaxTokens, Error, Timeout };
BOOST_DESCRIBE_ENUM(StopReason, EndTurn, ToolUse, MaxTokens, Error, Timeout)
ZARVO_JSON_ENUM(StopReason)

// The plain name of a stop reason: "EndTurn", "ToolUse" and so on.
std::string_view stop_reason_name(StopReason reason);

// One event of a streamed conversation call.
struct StreamEvent {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct ThinkingDelta {
    std::string text;
    std::optional<std::string> signature;
    bool operator==(const ThinkingDelta&) const = default;
  };
  struct ToolUseStart {
    std::string id;
    std::string name;
    bool operator==(const ToolUseStart&) const = default;
  };
  // A fragment of a tool call's raw input text; it names no call.
  struct ToolUseInputDelta {
    std::string json;
    bool operator==(const ToolUseInputDelta&) const = default;
  };
  struct ToolUseComplete {
    std::string id;
    std::string name;
    boost::json::value input;
    bool operator==(const ToolUseComplete&) const = default;
  };
  struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cache_creation_input_tokens = 0;
    std::uint32_t cache_read_input_tokens = 0;
    bool operator==(const Usage&) const = default;
  };
  struct Stop {
    StopReason reason = StopReason::EndTurn;
    bool operator==(const Stop&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  using Variant = std::variant<TextDelta, ThinkingDelta, ToolUseStart, ToolUseInputDelta, ToolUseComplete,
                               Usage, Stop, Done>;

  StreamEvent() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, StreamEvent>)StreamEvent(V&& v)
      : value(std::forward<V>(v)) {}
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const StreamEvent&) const = default;

  Variant value;
};
ZARVO_JSON_RECORD(StreamEvent)

// One item of a single-prompt completion.
struct LlmChunk {
  struct Text {
    std::string content;
    bool operator==(const Text&) const = default;
  };
  struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    bool operator==(const Usage&) const = default;
  };
  using Variant = std::variant<Text, Usage>;

  LlmChunk() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, LlmChunk>)LlmChunk(V&& v)
      : value(std::forward<V>(v)) {}
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const LlmChunk&) const = default;

  Variant value;
};
ZARVO_JSON_RECORD(LlmChunk)

}  // namespace zarvo_llm_core::types
