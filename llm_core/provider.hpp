#pragma once
// The contract between the system and any LLM back end: the error of a call, the stream a
// call returns, and the interface every client implements.
//
// A call returns its stream at once and never fails itself: every failure, a refused
// request included, arrives as the stream's last item. The stream is the receiving end
// of a bounded channel fed by the call's own task; dropping the stream closes the channel
// and asks the task to stop (the dropping thread does not wait), and the task ends at its
// next attempt to deliver an item or at the next check of its stop token.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "llm_core/types.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/task.hpp"

namespace zarvo_llm_core::provider {

using types::CompletionRequest;
using types::LlmChunk;
using types::StreamEvent;

// The failure of an LLM call; its text form (text()) is fixed per variant.
struct LlmError {
  // "HTTP error: " + the HTTP client's error text.
  struct HttpError {
    platform::http_client::Error::Kind kind = platform::http_client::Error::Kind::Transfer;
    std::string text;
    bool operator==(const HttpError&) const = default;
  };
  // "API error from " + provider + ": status " + status + " - " + message.
  struct ApiError {
    std::string provider;
    std::uint16_t status = 0;
    std::string message;
    bool operator==(const ApiError&) const = default;
  };
  // "Parse error: " + text.
  struct ParseError {
    std::string text;
    bool operator==(const ParseError&) const = default;
  };
  // "Timeout".
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  // "Rate limited by " + provider + " (upstream 429): " + message.
  struct RateLimited {
    std::string provider;
    std::string message;
    bool operator==(const RateLimited&) const = default;
  };
  using Variant = std::variant<HttpError, ApiError, ParseError, Timeout, RateLimited>;

  LlmError() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, LlmError>)LlmError(V&& v)
      : value(std::forward<V>(v)) {}
  static LlmError http(const platform::http_client::Error& error);

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  // The text form, for logs, error events and the backend's error.
  std::string text() const;
  bool operator==(const LlmError&) const = default;

  Variant value;
};

// One item of a stream: the next result, or the error that ends the stream.
template <class T>
using LlmResult = std::variant<T, LlmError>;

template <class T>
class LlmStream {
 public:
  LlmStream(platform::Receiver<LlmResult<T>> items, platform::Task producer = {})
      : items_(std::move(items)), producer_(std::move(producer)) {}
  LlmStream(LlmStream&&) noexcept = default;
  LlmStream& operator=(LlmStream&&) noexcept = default;

  // The next item, waiting for it; none once the stream has ended or `stop` fired.
  std::optional<LlmResult<T>> next(std::stop_token stop = {}) { return items_.receive(std::move(stop)); }

  using Wait = typename platform::Receiver<LlmResult<T>>::Wait;
  // The next item if one comes before `deadline` (stored in `out`); Ended once the stream has
  // ended or `stop` fired, TimedOut when the deadline came first.
  template <class Clock, class Duration>
  Wait next_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<LlmResult<T>>& out,
                  std::stop_token stop = {}) {
    return items_.receive_until(deadline, out, std::move(stop));
  }

 private:
  platform::Receiver<LlmResult<T>> items_;
  platform::Task producer_;  // dropped first: asked to stop before the channel closes
};

using CompletionStream = LlmStream<LlmChunk>;
using ConversationStream = LlmStream<StreamEvent>;

// Capacity of a conversation stream's channel.
inline constexpr std::size_t kConversationCapacity = 64;

// Starts `body(sender, stop)` on a task of its own and returns its stream. The body sends
// its items (a send that returns false means the consumer is gone: return at once) and
// returns when done; returning closes the stream. The body may outlive the stream's
// holder (a dropped stream does not wait for it), so it owns what it uses: copies of
// shared handles, never references to the caller's objects.
template <class T, class Body>
LlmStream<T> spawn_stream(std::size_t capacity, Body body) {
  auto [tx, rx] = platform::channel<LlmResult<T>>(capacity);
  platform::Task task([tx = std::move(tx), body = std::move(body)](std::stop_token stop) mutable {
    body(tx, stop);
    tx.close();
  });
  return LlmStream<T>(std::move(rx), std::move(task));
}

// A stream of items that are all ready: no task behind it.
template <class T>
LlmStream<T> ready_stream(std::vector<LlmResult<T>> items) {
  auto [tx, rx] = platform::channel<LlmResult<T>>(items.size());
  for (auto& item : items) tx.send(std::move(item));
  return LlmStream<T>(std::move(rx));
}

// The interface of every LLM client. Implementations are shared by any number of threads
// and keep no state between calls.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // One prompt, answered as Text and Usage chunks. With a schema, the answer is asked to be
  // JSON conforming to it.
  virtual CompletionStream stream_completion(std::string_view prompt,
                                             const std::optional<boost::json::value>& json_schema) const = 0;
  // One model call of a conversation; the provider takes the request over.
  virtual ConversationStream stream_conversation(CompletionRequest request) const = 0;
};

}  // namespace zarvo_llm_core::provider
