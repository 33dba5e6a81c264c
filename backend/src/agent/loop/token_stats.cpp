/*
 * Measures the parts of a model request and estimates its cost. Message sizes are added up from
 * field lengths instead of serializing whole messages, which avoids building large strings for
 * text and image data; tool definitions, tool inputs and recovery values are still serialized.
 * RequestSizeBreakdown::measure combines these sizes with the counts.
 */
#include "agent/loop/token_stats.hpp"

#include "platform/json.hpp"

namespace zarvo_backend::agent::token_stats {

namespace {

// A value that cannot be serialized counts as 0, so measuring does not fail the caller.
template <class T>
std::uint64_t json_size(const T& value) {
  try {
    return platform::json::to_string(value).size();
  } catch (const std::exception&) {
    return 0;
  }
}

namespace llm = zarvo_llm_core::types;

// The length of the text as a JSON string: quotes, two-character escapes, \u00XX for the
// other control characters, every other byte as it is.
std::uint64_t quoted_size(std::string_view s) {
  std::uint64_t n = 2 + s.size();
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\' || ch == '\b' || ch == '\f' || ch == '\n' || ch == '\r' || ch == '\t')
      n += 1;
    else if (ch < 0x20)
      n += 5;
  }
  return n;
}

// `"key":` and the quoted value, with the comma before it.
std::uint64_t member_size(std::string_view key, std::string_view value) {
  return 1 + quoted_size(key) + 1 + quoted_size(value);
}

// Has to mirror the serialized form of a block: a field added there needs its size added here.
// Optional fields count only when set.
std::uint64_t block_size(const llm::ContentBlock& block) {
  // {"type":"<tag>" … }
  std::uint64_t n = 2 + quoted_size("type") + 1 + quoted_size(block.tag());
  if (const auto* b = block.get_if<llm::ContentBlock::Text>()) {
    n += member_size("text", b->text);
  } else if (const auto* b = block.get_if<llm::ContentBlock::Thinking>()) {
    n += member_size("text", b->text);
    if (b->signature) n += member_size("signature", *b->signature);
  } else if (const auto* b = block.get_if<llm::ContentBlock::ToolUse>()) {
    n += member_size("id", b->id) + member_size("name", b->name);
    n += 1 + quoted_size("input") + 1 + platform::json::to_string(b->input).size();
  } else if (const auto* b = block.get_if<llm::ContentBlock::ToolResult>()) {
    n += member_size("tool_use_id", b->tool_use_id) + member_size("content", b->content);
    // 4 and 5 are the lengths of true and false, which are written without quotes.
    if (b->is_error) n += 1 + quoted_size("is_error") + 1 + (*b->is_error ? 4 : 5);
    if (b->recovery) n += 1 + quoted_size("recovery") + 1 + platform::json::to_string(*b->recovery).size();
  } else if (const auto* b = block.get_if<llm::ContentBlock::Image>()) {
    // The source is a nested object, hence the extra 2 for its braces; its type comes first and so
    // has no leading comma.
    n += 1 + quoted_size("source") + 1 + 2 + quoted_size("type") + 1 + quoted_size(b->source.type) +
         member_size("media_type", b->source.media_type) + member_size("data", b->source.data);
  } else if (const auto* b = block.get_if<llm::ContentBlock::FileUri>()) {
    n += member_size("uri", b->uri) + member_size("mime_type", b->mime_type);
  }
  return n;
}

}  // namespace

// The fixed part is the wrapper around the blocks: for the role text "user" and no content it is
// 28 bytes. An exception while sizing a block makes the whole message count as 0.
std::uint64_t message_json_size(const llm::Message& message) {
  try {
    // {"role":"…","content":[…]}
    std::uint64_t n = 2 + quoted_size("role") + 1 + quoted_size(llm::role_text(message.role)) + 1 +
                      quoted_size("content") + 1 + 2;
    // Blocks after the first bring a separating comma.
    for (std::size_t i = 0; i < message.content.size(); ++i)
      n += (i ? 1 : 0) + block_size(message.content[i]);
    return n;
  } catch (const std::exception&) {
    return 0;
  }
}

RequestSizeBreakdown RequestSizeBreakdown::measure(
    const std::optional<std::string>& system, const std::vector<zarvo_llm_core::types::ToolDefinition>& tools,
    const std::vector<zarvo_llm_core::types::Message>& messages) {
  RequestSizeBreakdown b;
  // Counts the raw bytes of the system text, without quotes or escapes, unlike the tool and
  // message sizes.
  b.system_chars = system ? system->size() : 0;
  b.tool_count = tools.size();
  for (const auto& t : tools) b.tool_chars += json_size(t);
  b.message_count = messages.size();
  for (const auto& m : messages) b.message_chars += message_json_size(m);
  return b;
}

// Prices are micro-dollars per million tokens, chosen by model name prefix; a name matching no
// prefix costs 0. A "claude" model with 1000 input and 200 output tokens gives 3000 + 3000 = 6000
// micro-dollars.
std::uint64_t estimate_cost_micro_usd(std::string_view model, std::uint32_t input_tokens,
                                      std::uint32_t output_tokens) {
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
  // The 64-bit prices widen the products, so a full 32-bit token count does not overflow. Each
  // term rounds down separately.
  return input_tokens * in_price / 1'000'000 + output_tokens * out_price / 1'000'000;
}

}  // namespace zarvo_backend::agent::token_stats
