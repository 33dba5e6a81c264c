#pragma once
// Items that the network clients send alike: the error that ends a transfer that went
// wrong or that a payload reports, a list of items sent in order, and the refusal of a
// request holding a file referenced by URI by the clients that cannot send one.

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "llm_core/provider.hpp"
#include "llm_core/streaming.hpp"
#include "llm_core/types.hpp"

namespace zarvo_llm_core::stream_items {

// The error item of a transfer that did not end well: Timeout for a body gone silent too
// long; for a status outside 200 to 299, RateLimited (429) or ApiError with the body as
// message; HttpError for a failed send or read. None for a body that ended, completed or
// was abandoned.
std::optional<provider::LlmError> failure(const streaming::Outcome& outcome, std::string_view provider);

// The failure a payload reports in place of its content, in the error object that the
// OpenAI-compatible services and Gemini share: a top-level "error" object gives ApiError of
// `provider` with its integer "code" as status when that is 400 to 599 (else 500) and its
// "message" (the object's text when it has none). None for every other payload.
std::optional<provider::LlmError> error_object(const boost::json::object& payload, std::string_view provider);

// Sends `items` in order; false as soon as the consumer is gone.
template <class T>
bool send_all(platform::Sender<provider::LlmResult<T>>& tx, std::vector<T> items, std::stop_token stop) {
  for (auto& item : items)
    if (!tx.send(std::move(item), stop)) return false;
  return true;
}

// The reader of a body's payloads: each payload that is a JSON object goes to `handle`
// (false: the consumer is gone, stop reading), unless `error_of` finds a failure in it,
// whose item then ends the stream. A payload that is not a JSON object is skipped. The
// reader keeps references to `tx` and `parser`.
template <class T, class ErrorOf, class Handle>
std::function<streaming::Next(std::string_view)> object_reader(platform::Sender<provider::LlmResult<T>>& tx,
                                                               std::stop_token stop,
                                                               streaming::PayloadParser& parser,
                                                               ErrorOf error_of, Handle handle) {
  return [&tx, stop, &parser, error_of = std::move(error_of),
          handle = std::move(handle)](std::string_view payload) mutable {
    const boost::json::value* parsed = parser.parse(payload);
    if (!parsed || !parsed->is_object()) return streaming::Next::Continue;
    if (std::optional<provider::LlmError> error = error_of(parsed->get_object())) {
      tx.send(std::move(*error), stop);
      return streaming::Next::Abandon;
    }
    return handle(parsed->get_object()) ? streaming::Next::Continue : streaming::Next::Abandon;
  };
}

// True when a message of the request holds a FileUri block.
bool has_file_uri(const types::CompletionRequest& request);

// The stream of a conversation refused for a FileUri block: one ApiError of `provider`,
// status 400, sent without any request.
provider::ConversationStream file_uri_refusal(std::string_view provider);

}  // namespace zarvo_llm_core::stream_items
