#pragma once
// What the network clients share in reading a streamed answer: the payloads of its
// "data: " lines, one JSON parser reused for every payload, the two waits on a successful
// body, and a runner that drives one transfer and tells how it ended. Each client keeps
// its own wire format, items and logs.
//
//   auto outcome = streaming::run(client, request, timeouts, stop, [&](std::string_view payload) {
//     if (payload == "[DONE]") return streaming::Next::Complete;
//     const boost::json::value* chunk = parser.parse(payload);
//     if (chunk && !send_items_of(*chunk)) return streaming::Next::Abandon;
//     return streaming::Next::Continue;
//   });
//   switch (outcome.kind) { … }

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm_core/http.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace zarvo_llm_core::streaming {

using Clock = std::chrono::steady_clock;

// The payloads of an event stream's data lines, from body blocks as they arrive. A line is
// decoded once it is complete (ill-formed UTF-8 becomes U+FFFD, so a character whose bytes
// came in two blocks is decoded whole) and trimmed of white space at both ends, a carriage
// return included. Only a line beginning with exactly "data: " carries a payload: the rest
// of the line. Comments, keep-alives, other fields, empty lines and "data:" without the
// blank carry nothing.
class DataLines {
 public:
  void feed(std::string_view block) { lines_.feed(block); }
  // The next payload of the bytes fed so far, or none until more arrive. The text stays
  // valid until the next call of either function.
  std::optional<std::string_view> next_payload();

 private:
  platform::text::LineSplitter lines_;
  std::string line_;
};

// The options of every parse of a service's JSON (payloads, tool inputs): nesting up to 128
// levels, as deep as common JSON readers allow, instead of Boost.JSON's default of 32.
boost::json::parse_options json_options();

// One JSON parser for all the payloads of a stream, reset for each. The parsed value lives
// in an arena that the next payload reuses, so a value is only read, never kept.
class PayloadParser {
 public:
  PayloadParser();
  PayloadParser(const PayloadParser&) = delete;
  PayloadParser& operator=(const PayloadParser&) = delete;

  // The payload as JSON, valid until the next call; null when it does not parse.
  const boost::json::value* parse(std::string_view payload);

 private:
  unsigned char arena_buffer_[16 * 1024];
  unsigned char parser_buffer_[2 * 1024];
  boost::json::monotonic_resource arena_;
  boost::json::parser parser_;
  std::optional<boost::json::value> current_;
};

// `now` plus `timeout`; none when the sum lies beyond the clock's range (such a wait never ends).
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::chrono::milliseconds timeout);

// The waits on a successful streamed body: from the head to the first block (the prefill
// timeout), then from the end of each block's handling to the next block (the chunk-idle
// timeout). No deadline before the head.
class BodyDeadline {
 public:
  explicit BodyDeadline(http::StreamTimeouts timeouts) : timeouts_(timeouts) {}
  void head_arrived();
  // After a block was handled: the next wait starts now.
  void block_handled();
  std::optional<Clock::time_point> at() const { return at_; }
  // "prefill" while no block has arrived, "chunk_idle" afterwards.
  std::string_view phase() const { return received_ ? "chunk_idle" : "prefill"; }
  // The timeout of the current wait.
  std::chrono::milliseconds timeout() const { return received_ ? timeouts_.chunk_idle : timeouts_.prefill; }

 private:
  http::StreamTimeouts timeouts_;
  std::optional<Clock::time_point> at_;
  bool received_ = false;
};

// What a payload handler asks of the transfer.
enum class Next {
  Continue,
  Complete,  // the stream's end marker: stop reading, the answer is whole
  Abandon,   // stop reading and send nothing more (the consumer is gone, or an error item was sent)
};

// How a streamed transfer ended.
struct Outcome {
  enum class Kind {
    Ended,      // the body ended
    Completed,  // a handler returned Next::Complete
    Abandoned,  // a handler returned Next::Abandon, or the stop token fired
    TimedOut,   // the body's deadline passed: `phase` and `timeout`
    Status,     // a status outside 200 to 299: `head`, and the whole `body` (empty when reading it failed)
    Failed,     // sending or reading failed: `error`; `head_seen` tells whether the head had arrived
  };
  Kind kind = Kind::Ended;
  platform::http_client::ResponseHead head;
  bool head_seen = false;
  std::string body;
  std::optional<platform::http_client::Error> error;
  std::string_view phase;
  std::chrono::milliseconds timeout{0};
};

// Runs one streamed request on this thread. A 2xx body goes through DataLines, each payload
// to `on_payload` in order, bounded by a BodyDeadline; any other status has its body read
// whole as text (ill-formed UTF-8 replaced). The HTTP client's own read timeout still
// bounds every wait, the one for the head included.
Outcome run(const platform::http_client::Client& client, const platform::http_client::Request& request,
            http::StreamTimeouts timeouts, std::stop_token stop,
            const std::function<Next(std::string_view payload)>& on_payload);

// Names the calling thread (at most 15 bytes are kept), so a stream's task can be told
// apart in a debugger or /proc.
void name_this_thread(std::string_view name);

}  // namespace zarvo_llm_core::streaming
