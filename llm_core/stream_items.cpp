/*
 * Translates failed calls into the LlmError values a stream delivers. A finished exchange is
 * judged by its outcome, an error inside a payload by its JSON, and a request with file blocks
 * gets a ready-made stream holding just the refusal. No state is kept here; the caller's provider
 * name labels the errors.
 */
#include "llm_core/stream_items.hpp"

#include <boost/json/serialize.hpp>
#include <string>

namespace zarvo_llm_core::stream_items {

using provider::LlmError;
using streaming::Outcome;

std::optional<LlmError> failure(const Outcome& outcome, std::string_view provider) {
  switch (outcome.kind) {
    case Outcome::Kind::Ended:
    case Outcome::Kind::Completed:
    case Outcome::Kind::Abandoned:
      return std::nullopt;
    case Outcome::Kind::TimedOut:
      return LlmError::Timeout{};
    case Outcome::Kind::Status:
      // Must precede the general case: 429 becomes RateLimited, which carries no status, while 503
      // becomes ApiError with status 503.
      if (outcome.head.status == 429) return LlmError::RateLimited{std::string(provider), outcome.body};
      return LlmError::ApiError{std::string(provider), static_cast<std::uint16_t>(outcome.head.status),
                                outcome.body};
    case Outcome::Kind::Failed:
      // Kind Failed requires `error` to be set, as it is dereferenced unchecked.
      return LlmError::http(*outcome.error);
  }
  return std::nullopt;
}

std::optional<LlmError> error_object(const boost::json::object& payload, std::string_view provider) {
  const boost::json::value* member = payload.if_contains("error");
  const boost::json::object* error = member ? member->if_object() : nullptr;
  if (!error) return std::nullopt;
  std::uint16_t status = 500;
  if (const boost::json::value* code = error->if_contains("code")) {
    // -1 marks a code that is not a signed integer and fails the range test: 429 gives 429, but
    // "429" or 200 leaves 500. Even 429 stays an ApiError here.
    std::int64_t n = code->is_int64() ? code->get_int64() : -1;
    if (n >= 400 && n <= 599) status = static_cast<std::uint16_t>(n);
  }
  const boost::json::value* message = error->if_contains("message");
  return LlmError::ApiError{
      std::string(provider), status,
      message && message->is_string() ? std::string(message->get_string()) : boost::json::serialize(*error)};
}

bool has_file_uri(const types::CompletionRequest& request) {
  for (const auto& message : request.messages)
    for (const auto& block : message.content)
      if (block.get_if<types::ContentBlock::FileUri>()) return true;
  return false;
}

provider::ConversationStream file_uri_refusal(std::string_view provider) {
  std::vector<provider::LlmResult<types::StreamEvent>> items;
  items.emplace_back(LlmError(LlmError::ApiError{
      std::string(provider), 400, "FileUri content blocks are only supported by the Gemini provider"}));
  return provider::ready_stream<types::StreamEvent>(std::move(items));
}

}  // namespace zarvo_llm_core::stream_items
