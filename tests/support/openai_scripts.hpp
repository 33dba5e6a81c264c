#pragma once
// Scripts for FakeLlmServer in the OpenAI chat-completions wire protocol: the event-stream
// chunks a service sends (each a whole "data: …\n\n" event unless told otherwise) and its
// error answers.
//
//   server.push(zarvo_test::Reply::sse({openai_sse::text("Hel"), openai_sse::text("lo"),
//                                       openai_sse::usage(12, 3), std::string(openai_sse::kDone)}));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace zarvo_test::openai_sse {

inline constexpr std::string_view kDone = "data: [DONE]\n\n";
// An SSE comment, as services send to keep a connection alive.
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// "data: " + the JSON text + "\n\n".
std::string event(std::string_view json);

// A chunk whose one choice has a delta with "content".
std::string text(std::string_view content);
// A chunk whose delta carries reasoning under `member` ("reasoning" or "reasoning_content").
std::string reasoning(std::string_view member, std::string_view text);

// One element of a delta's "tool_calls"; members left out when absent.
struct ToolDelta {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
std::string tool_calls(const std::vector<ToolDelta>& deltas);

// A chunk with an empty delta and this "finish_reason".
std::string finish(std::string_view reason);
// The last chunk of a stream with usage on: empty "choices" and the token counts.
std::string usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

// A stream that calls one tool: a text delta, a first tool delta with id, name and the first
// argument fragment, two more fragments (no index, then index 0), the finish reason
// "tool_calls", the usage chunk (11 prompt, 7 completion tokens) and [DONE]. The call is
// "call_1" to "get_weather" with {"city":"Oslo","days":3}.
std::vector<std::string> tool_call_transcript();

// The service's error answer for 400, 401, 429 or 500 (its JSON "error" object).
std::string error_body(int status);
Reply error_reply(int status);

}  // namespace zarvo_test::openai_sse
