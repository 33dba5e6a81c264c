#pragma once
// Items that the network clients send alike: the error that ends a transfer that went
// wrong, a list of items sent in order, and the refusal of a request holding a file
// referenced by URI by the clients that cannot send one.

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

// Sends `items` in order; false as soon as the consumer is gone.
template <class T>
bool send_all(platform::Sender<provider::LlmResult<T>>& tx, std::vector<T> items, std::stop_token stop) {
  for (auto& item : items)
    if (!tx.send(std::move(item), stop)) return false;
  return true;
}

// True when a message of the request holds a FileUri block.
bool has_file_uri(const types::CompletionRequest& request);

// The stream of a conversation refused for a FileUri block: one ApiError of `provider`,
// status 400, sent without any request.
provider::ConversationStream file_uri_refusal(std::string_view provider);

}  // namespace zarvo_llm_core::stream_items
