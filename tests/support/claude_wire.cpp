/*
 * Builds the strings of a streamed model answer, one server-sent event per call. Each builder puts
 * its fields in a JSON object that typed() labels and event() frames; the block builders first go
 * through block_start() or block_delta(), which add the block index. No state is kept between
 * calls, so the caller is responsible for event order and matching indexes. The example functions
 * return whole answers in stream order, one event per element. rate_limited() stands apart: it
 * makes a plain JSON reply with status 429, not a stream.
 */
#include "support/claude_wire.hpp"

#include <boost/json.hpp>

namespace zarvo_test::claude_wire {

namespace bj = boost::json;

namespace {

// Writes the same type on the event line and as the first JSON key, so the two cannot disagree.
// emplace() keeps an existing key, so a "type" inside data would be dropped. With empty data,
// "ping" becomes the data line {"type":"ping"}.
std::string typed(std::string_view type, bj::object data) {
  bj::object out{{"type", type}};
  for (auto& kv : data) out.emplace(kv.key(), std::move(kv.value()));
  // serialize() escapes line breaks inside strings, which keeps the object on the single data line
  // that event() writes.
  return event(type, bj::serialize(out));
}

std::string block_start(int index, bj::object block) {
  // The block stays nested under its own key because it has a "type" too, which would clash with
  // the event's type at the top level.
  return typed("content_block_start", {{"index", index}, {"content_block", std::move(block)}});
}

std::string block_delta(int index, bj::object delta) {
  return typed("content_block_delta", {{"index", index}, {"delta", std::move(delta)}});
}

}  // namespace

// The data goes in unchanged and unchecked; a raw line break in it would end the data line early.
std::string event(std::string_view type, std::string_view data) {
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string message_start(unsigned input_tokens, unsigned cache_creation, unsigned cache_read) {
  // The three input counts are written side by side, none subtracted from another:
  // message_start(10, 0, 4) reports 10 input and 4 cache-read tokens. The output count here is a
  // fixed 1; message_delta() carries the caller's figure.
  bj::object usage{{"input_tokens", input_tokens},
                   {"cache_creation_input_tokens", cache_creation},
                   {"cache_read_input_tokens", cache_read},
                   {"output_tokens", 1}};
  bj::object message{{"id", "msg_01"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"content", bj::array()},
                     {"model", "claude-sonnet-4-20250514"},
                     {"stop_reason", nullptr},
                     {"usage", std::move(usage)}};
  return typed("message_start", {{"message", std::move(message)}});
}

std::string ping() {
  return typed("ping", {});
}

std::string text_start(int index) {
  return block_start(index, {{"type", "text"}, {"text", ""}});
}

std::string text_delta(int index, std::string_view text) {
  return block_delta(index, {{"type", "text_delta"}, {"text", text}});
}

std::string thinking_start(int index) {
  return block_start(index, {{"type", "thinking"}, {"thinking", ""}});
}

std::string thinking_delta(int index, std::string_view text) {
  return block_delta(index, {{"type", "thinking_delta"}, {"thinking", text}});
}

std::string signature_delta(int index, std::string_view signature) {
  return block_delta(index, {{"type", "signature_delta"}, {"signature", signature}});
}

std::string tool_use_start(int index, std::string_view id, std::string_view name) {
  // The input opens as an empty object; the arguments follow as input_json_delta() events with the
  // same index.
  return block_start(index, {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", bj::object()}});
}

std::string input_json_delta(int index, std::string_view fragment) {
  // The fragment is sent as a JSON string, so it is escaped and need not be valid JSON by itself.
  return block_delta(index, {{"type", "input_json_delta"}, {"partial_json", fragment}});
}

std::string server_tool_use_start(int index, std::string_view id) {
  return block_start(
      index, {{"type", "server_tool_use"}, {"id", id}, {"name", "web_search"}, {"input", bj::object()}});
}

std::string search_result_start(int index, std::string_view tool_use_id) {
  // The result list travels complete in the start event, so block_stop() can follow with no delta
  // between.
  bj::array results{bj::object{{"type", "web_search_result"},
                               {"url", "https://example.org/a"},
                               {"title", "A"},
                               {"encrypted_content", "EqgfCioIARgBIiQ3"}}};
  return block_start(
      index,
      {{"type", "web_search_tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(results)}});
}

std::string block_stop(int index) {
  return typed("content_block_stop", {{"index", index}});
}

std::string message_delta(std::string_view stop_reason, unsigned output_tokens) {
  return typed("message_delta",
               {{"delta", bj::object{{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", bj::object{{"output_tokens", output_tokens}}}});
}

std::string message_stop() {
  return typed("message_stop", {});
}

std::string error(std::string_view type, std::string_view message) {
  // Two types are involved: the event's is "error", while the given one sits inside the nested
  // object and names the kind of error.
  return typed("error", {{"error", bj::object{{"type", type}, {"message", message}}}});
}

std::vector<std::string> tool_use_example() {
  return {message_start(10, 0, 4), tool_use_start(0, "toolu_01", "read_file"),
          input_json_delta(0, ""), input_json_delta(0, R"({"path":"a.txt"})"),
          block_stop(0),           message_delta("tool_use", 7),
          message_stop()};
}

std::vector<std::string> thinking_example() {
  return {message_start(3),
          thinking_start(0),
          thinking_delta(0, "Let me "),
          thinking_delta(0, "think."),
          signature_delta(0, "sig-abc"),
          block_stop(0),
          text_start(1),
          text_delta(1, "Done."),
          block_stop(1),
          message_delta("end_turn", 5),
          message_stop()};
}

std::vector<std::string> web_search_example() {
  // Neither input fragment parses alone; joined they give {"query":"weather"}. The result block
  // repeats the id of the call in block 0, which is what links the two.
  return {message_start(20),
          server_tool_use_start(0, "srvtoolu_01"),
          input_json_delta(0, R"({"query":)"),
          input_json_delta(0, R"("weather"})"),
          block_stop(0),
          search_result_start(1, "srvtoolu_01"),
          block_stop(1),
          text_start(2),
          text_delta(2, "Sunny."),
          block_stop(2),
          message_delta("end_turn", 9),
          message_stop()};
}

// An empty body, passed or defaulted, is replaced by the standard error object, so this function
// cannot produce a 429 without content.
Reply rate_limited(std::optional<std::string> retry_after, std::string body) {
  if (body.empty())
    body =
        R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})";
  Reply reply = Reply::json(429, std::move(body));
  if (retry_after) reply.header("retry-after", *retry_after);
  return reply;
}

}  // namespace zarvo_test::claude_wire
