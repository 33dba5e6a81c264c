/*
 * Writes chat-completion stream events and error answers as text for a scripted server. Content,
 * reasoning, tool-call and finish events share one chunk envelope, while usage builds its own
 * because it has no choice. Both end in the same event framing, so the results can be joined in
 * order into a transcript.
 */
#include "support/openai_scripts.hpp"

#include <boost/json.hpp>

namespace zarvo_test::openai_sse {

namespace {

namespace json = boost::json;

// "finish_reason" is always present and is null until the finishing chunk. The fixed id, which
// usage() repeats, makes the chunks read as one completion.
std::string chunk(json::object delta, json::value finish_reason = nullptr) {
  json::object choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}};
  json::object c{{"id", "chatcmpl-1"},
                 {"object", "chat.completion.chunk"},
                 {"created", 1767225600},
                 {"model", "test-model"},
                 {"choices", json::array{std::move(choice)}}};
  return event(json::serialize(c));
}

}  // namespace

std::string event(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

std::string text(std::string_view content) {
  return chunk({{"content", content}});
}

std::string reasoning(std::string_view member, std::string_view text) {
  return chunk({{member, text}});
}

// A continuation {0, none, none, "x"} becomes {"index":0,"function":{"arguments":"x"}}: absent
// members are omitted, not null.
std::string tool_calls(const std::vector<ToolDelta>& deltas) {
  json::array calls;
  for (const auto& d : deltas) {
    json::object call;
    if (d.index) call["index"] = *d.index;
    if (d.id) call["id"] = *d.id;
    // The type goes with the delta that introduces a call, so pure argument fragments do not carry
    // it.
    if (d.id || d.name) call["type"] = "function";
    json::object function;
    if (d.name) function["name"] = *d.name;
    if (d.arguments) function["arguments"] = *d.arguments;
    if (!function.empty()) call["function"] = std::move(function);
    calls.push_back(std::move(call));
  }
  return chunk({{"tool_calls", std::move(calls)}});
}

std::string finish(std::string_view reason) {
  return chunk({}, json::string(reason));
}

// The total is derived, 11 and 7 giving 18, so a test cannot script one that disagrees.
std::string usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  json::object c{{"id", "chatcmpl-1"},
                 {"object", "chat.completion.chunk"},
                 {"choices", json::array{}},
                 {"usage", json::object{{"prompt_tokens", prompt_tokens},
                                        {"completion_tokens", completion_tokens},
                                        {"total_tokens", prompt_tokens + completion_tokens}}}};
  return event(json::serialize(c));
}

// No argument fragment is valid JSON alone; a reader must join the three in order before parsing.
// The second lacks an index, so it has to be matched to the call already open.
std::vector<std::string> tool_call_transcript() {
  return {
      text("Checking."),
      tool_calls({{0, "call_1", "get_weather", "{\"city\":"}}),
      tool_calls({{std::nullopt, std::nullopt, std::nullopt, "\"Oslo\","}}),
      tool_calls({{0, std::nullopt, std::nullopt, "\"days\":3}"}}),
      finish("tool_calls"),
      usage(11, 7),
      std::string(kDone),
  };
}

std::string error_body(int status) {
  // `code` is a JSON value so that it can be either a string or an explicit null.
  auto error = [](std::string_view message, std::string_view type, json::value code) {
    return json::serialize(json::object{
        {"error",
         json::object{{"message", message}, {"type", type}, {"param", nullptr}, {"code", std::move(code)}}}});
  };
  switch (status) {
    case 400:
      return error("Invalid value for 'max_tokens': must be a positive integer.", "invalid_request_error",
                   nullptr);
    case 401:
      return error("Incorrect API key provided: sk-te****st.", "invalid_request_error", "invalid_api_key");
    case 429:
      return error("Rate limit reached for requests per min (RPM): Limit 3, Used 3.", "requests",
                   "rate_limit_exceeded");
    // Takes other statuses too: error_reply(503) keeps 503 as its status but carries this
    // server_error body.
    default:
      return error("The server had an error while processing your request. Sorry about that!", "server_error",
                   nullptr);
  }
}

Reply error_reply(int status) {
  return Reply::json(status, error_body(status));
}

}  // namespace zarvo_test::openai_sse
