#pragma once
// Answers of the Anthropic Messages API as its event stream writes them, for the fake
// server: each event is an "event:" line naming its type and a "data:" line with the JSON
// object, then an empty line.
//
//   server.push(zarvo_test::Reply::sse(claude_wire::tool_use_example()));
//   server.push(claude_wire::rate_limited("12"));

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace zarvo_test::claude_wire {

// "event: <type>\ndata: <data>\n\n".
std::string event(std::string_view type, std::string_view data);

std::string message_start(unsigned input_tokens, unsigned cache_creation = 0, unsigned cache_read = 0);
std::string ping();
std::string text_start(int index);
std::string text_delta(int index, std::string_view text);
std::string thinking_start(int index);
std::string thinking_delta(int index, std::string_view text);
std::string signature_delta(int index, std::string_view signature);
std::string tool_use_start(int index, std::string_view id, std::string_view name);
std::string input_json_delta(int index, std::string_view fragment);
// The service's own search call and its result block.
std::string server_tool_use_start(int index, std::string_view id);
std::string search_result_start(int index, std::string_view tool_use_id);
std::string block_stop(int index);
std::string message_delta(std::string_view stop_reason, unsigned output_tokens);
std::string message_stop();
// An error event, as the service sends it inside a successful answer.
std::string error(std::string_view type, std::string_view message);

// Message start with 10 input and 4 cache-read tokens; a tool_use block with an empty first
// input fragment and then the whole object; message delta with 7 output tokens and stop
// reason "tool_use"; the closing event.
std::vector<std::string> tool_use_example();
// A thinking block with two thinking deltas and one signature delta, then a text block.
std::vector<std::string> thinking_example();
// A search call of the service with its input fragments and its result block, then text.
std::vector<std::string> web_search_example();

// A 429 answer with an error body, with "retry-after" when given.
Reply rate_limited(std::optional<std::string> retry_after, std::string body = "");

}  // namespace zarvo_test::claude_wire
