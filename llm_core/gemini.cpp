/*
 * Turns a prompt or a conversation into a JSON body, posts it from a spawned task and translates
 * the streamed payloads into chunks or events. The request is complete before the task starts, so
 * the task works on its own copies of client, request and timeout and does not touch the provider
 * object. In a conversation, process_payload emits text and tool events at once but parks the
 * finish reason and token counts in a GeminiStreamState, which finish_stream turns into the
 * closing events after the body has ended. Completions keep no state between payloads and pass
 * usage on as it arrives.
 */
#include "llm_core/gemini.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <unordered_map>

#include "llm_core/http.hpp"
#include "llm_core/json_access.hpp"
#include "llm_core/stream_items.hpp"
#include "llm_core/streaming.hpp"
#include "platform/crypto.hpp"

namespace zarvo_llm_core::gemini {

namespace bj = boost::json;
using json_access::member;
using json_access::string_member;
using json_access::token_count;
using streaming::Outcome;
using types::ContentBlock;
using types::LlmChunk;
using types::StopReason;
using types::StreamEvent;

namespace {

constexpr std::string_view kProvider = "gemini";
constexpr std::string_view kThreadName = "llm-gemini";
constexpr std::size_t kCompletionCapacity = 32;
constexpr auto kIdleTimeout = std::chrono::seconds(600);

// The POST of one call. The client never shows request headers, so the key stays out of
// every error text.
platform::http_client::Request generate_request(std::string url, const std::string& api_key,
                                                const bj::value& body) {
  return platform::http_client::Request{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"x-goog-api-key", api_key}, {"content-type", "application/json"}},
      .body = bj::serialize(body),
  };
}

// The response value of a tool result: its content as JSON when it parses, else wrapped.
bj::value function_response(const std::string& content) {
  // Content such as {"ok":true} goes out as that object, while plain text such as done fails to
  // parse and goes out as {"content":"done"}. Empty content does not parse either, so it is
  // wrapped too.
  boost::system::error_code ec;
  bj::value parsed = json_access::parse(content, ec);
  if (!ec) return parsed;
  return bj::object{{"content", content}};
}

// The part of one block, or null for a block that is not sent.
bj::value part_of(const ContentBlock& block,
                  const std::unordered_map<std::string_view, std::string_view>& names) {
  // A null result means "leave this block out", and build_conversation_body drops it; a part that
  // is to be sent must therefore never be null. std::visit needs an overload for each kind of
  // block, so a new kind does not compile until it is handled here.
  struct Visitor {
    const std::unordered_map<std::string_view, std::string_view>& names;
    bj::value operator()(const ContentBlock::Text& b) const {
      if (b.text.empty()) return nullptr;
      return bj::object{{"text", b.text}};
    }
    bj::value operator()(const ContentBlock::ToolUse& b) const {
      return bj::object{{"functionCall", bj::object{{"name", b.name}, {"args", b.input}}}};
    }
    bj::value operator()(const ContentBlock::ToolResult& b) const {
      // A result carries just the id of its call, so the name comes from the map. When the call is
      // not in the conversation, the result is still sent, under the name "unknown".
      auto found = names.find(b.tool_use_id);
      std::string_view name = found == names.end() ? std::string_view("unknown") : found->second;
      return bj::object{
          {"functionResponse", bj::object{{"name", name}, {"response", function_response(b.content)}}}};
    }
    bj::value operator()(const ContentBlock::FileUri& b) const {
      return bj::object{{"fileData", bj::object{{"fileUri", b.uri}, {"mimeType", b.mime_type}}}};
    }
    bj::value operator()(const ContentBlock::Thinking&) const { return nullptr; }
    bj::value operator()(const ContentBlock::Image&) const { return nullptr; }
  };
  return std::visit(Visitor{names}, block.value);
}

bj::value sorted(bj::object body) {
  // boost::json objects keep the order of insertion when serialized, so without this step the text
  // of the body would depend on the order in which the builders add members.
  bj::value out(std::move(body));
  platform::json::sort_keys(out);
  return out;
}

std::optional<provider::LlmError> payload_error(const bj::object& payload) {
  return stream_items::error_object(payload, kProvider);
}

}  // namespace

GeminiProvider::GeminiProvider(std::string api_key)
    : GeminiProvider(std::move(api_key), std::string(kBaseUrl), kIdleTimeout) {}

// idle_timeout takes effect through streaming::run. The client's read timeout does not follow it:
// it is the larger of 120 s and 600 s, hence 600 s for any idle_timeout.
GeminiProvider::GeminiProvider(std::string api_key, std::string base_url,
                               std::chrono::milliseconds idle_timeout)
    : api_key_(std::move(api_key)),
      model_(kDefaultModel),
      base_url_(std::move(base_url)),
      idle_timeout_(idle_timeout),
      client_(http::build_client({std::chrono::seconds(120), kIdleTimeout})) {}

provider::CompletionStream GeminiProvider::stream_completion(
    std::string_view prompt, const std::optional<bj::value>& json_schema) const {
  // Building the request here copies the prompt and the schema into the body text, so the caller's
  // view and reference need to stay valid only until this method returns.
  auto request =
      generate_request(stream_url(base_url_, model_), api_key_, build_completion_body(prompt, json_schema));
  return provider::spawn_stream<LlmChunk>(
      kCompletionCapacity, [client = client_, request = std::move(request), idle = idle_timeout_](
                               platform::Sender<provider::LlmResult<LlmChunk>>& tx, std::stop_token stop) {
        streaming::name_this_thread(kThreadName);
        streaming::PayloadParser parser;
        // The handler captures tx and stop by reference. That holds because run returns its
        // outcome before this task function ends.
        auto reader =
            stream_items::object_reader(tx, stop, parser, payload_error, [&](const bj::object& payload) {
              return stream_items::send_all(tx, extract_chunks_from_gemini_json(payload), stop);
            });
        // One limit fills both places, so the wait for the first block is bounded in the same way
        // as a later silence.
        Outcome outcome = streaming::run(client, request, {idle, idle}, stop, reader);
        // When there is no failure, nothing more is sent: a completion has no closing item, its
        // stream simply ends.
        if (auto error = stream_items::failure(outcome, kProvider)) tx.send(std::move(*error), stop);
      });
}

provider::ConversationStream GeminiProvider::stream_conversation(provider::CompletionRequest request) const {
  // This refers into either the request or the provider, so it is used only here, where the URL
  // takes a copy, and not inside the task.
  const std::string& model = request.model ? *request.model : model_;
  auto http_request =
      generate_request(stream_url(base_url_, model), api_key_, build_conversation_body(request));
  return provider::spawn_stream<StreamEvent>(
      provider::kConversationCapacity,
      [client = client_, request = std::move(http_request), idle = idle_timeout_](
          platform::Sender<provider::LlmResult<StreamEvent>>& tx, std::stop_token stop) {
        streaming::name_this_thread(kThreadName);
        streaming::PayloadParser parser;
        // One state per stream, local to the task, so concurrent conversations on one provider do
        // not mix their counts or stop reasons.
        GeminiStreamState state;
        auto reader =
            stream_items::object_reader(tx, stop, parser, payload_error, [&](const bj::object& payload) {
              return stream_items::send_all(tx, process_payload(state, payload), stop);
            });
        Outcome outcome = streaming::run(client, request, {idle, idle}, stop, reader);
        // Closing events follow only a body that ended normally. After a failure the error is the
        // last item, so a consumer cannot count on seeing Usage, Stop or Done.
        if (outcome.kind == Outcome::Kind::Ended || outcome.kind == Outcome::Kind::Completed)
          stream_items::send_all(tx, finish_stream(state), stop);
        else if (auto error = stream_items::failure(outcome, kProvider))
          tx.send(std::move(*error), stop);
      });
}

std::string stream_url(std::string_view base_url, std::string_view model) {
  std::string url(base_url);
  url += "/v1beta/models/";
  url += model;
  url += ":streamGenerateContent?alt=sse";
  return url;
}

bj::value build_conversation_body(const types::CompletionRequest& request) {
  // Function responses are named after their calls; a later call with the same id wins.
  std::unordered_map<std::string_view, std::string_view> names;
  // The names are collected in a pass of their own before any part is built. The map holds views
  // into the request, which stays unchanged while they are in use.
  for (const auto& message : request.messages) {
    if (message.role != types::Role::Assistant) continue;
    for (const auto& block : message.content)
      if (const auto* use = block.get_if<ContentBlock::ToolUse>()) names[use->id] = use->name;
  }

  bj::array contents;
  for (const auto& message : request.messages) {
    bj::array parts;
    for (const auto& block : message.content) {
      bj::value part = part_of(block, names);
      if (!part.is_null()) parts.push_back(std::move(part));
    }
    // A user message of one empty text and one image yields two null parts, so it adds no entry
    // instead of one with an empty "parts" array.
    if (parts.empty()) continue;
    contents.push_back(bj::object{{"role", message.role == types::Role::Assistant ? "model" : "user"},
                                  {"parts", std::move(parts)}});
  }

  bj::object body;
  body["contents"] = std::move(contents);
  body["generationConfig"] = bj::object{{"maxOutputTokens", request.max_tokens}};
  // The system text travels outside "contents", whose entries carry only the roles "user" and
  // "model" here.
  if (request.system)
    body["systemInstruction"] = bj::object{{"parts", bj::array{bj::object{{"text", *request.system}}}}};
  if (!request.tools.empty()) {
    bj::array declarations;
    declarations.reserve(request.tools.size());
    for (const auto& tool : request.tools) {
      declarations.push_back(bj::object{{"name", tool.name},
                                        {"description", tool.description},
                                        {"parametersJsonSchema", tool.input_schema}});
    }
    body["tools"] = bj::array{bj::object{{"functionDeclarations", std::move(declarations)}}};
  }
  return sorted(std::move(body));
}

bj::value build_completion_body(std::string_view prompt, const std::optional<bj::value>& json_schema) {
  bj::object body;
  body["contents"] = bj::array{bj::object{{"parts", bj::array{bj::object{{"text", prompt}}}}}};
  if (json_schema) {
    body["generationConfig"] = bj::object{{"responseMimeType", "application/json"},
                                          {"responseSchema", *json_schema},
                                          {"maxOutputTokens", 8192}};
  } else {
    body["generationConfig"] = bj::object{{"maxOutputTokens", 16384}};
  }
  return sorted(std::move(body));
}

std::string new_call_id() {
  // Eight random bytes give the 16 digits. A counter would restart with each stream and repeat ids
  // between turns, and build_conversation_body would then name an older result after a newer call.
  return "call_" + platform::crypto::hex_encode(platform::crypto::random_bytes(8));
}

// For parts [{"text":"Hi"},{"functionCall":{"name":"f"}}] with finishReason "STOP", the result is
// TextDelta "Hi", ToolUseStart and ToolUseComplete with input {}, and pending_stop becomes
// ToolUse.
std::vector<StreamEvent> process_payload(GeminiStreamState& state, const bj::object& payload) {
  std::vector<StreamEvent> out;
  const bj::value* candidates = payload.if_contains("candidates");
  // A missing, mistyped or empty list leaves this null. That is no error, since such a payload can
  // still report usage below.
  const bj::value* first = candidates && candidates->is_array() && !candidates->get_array().empty()
                               ? &candidates->get_array().front()
                               : nullptr;
  if (first) {
    const bj::value* content = member(*first, "content");
    const bj::value* parts = content ? member(*content, "parts") : nullptr;
    if (parts && parts->is_array()) {
      for (const auto& part : parts->get_array()) {
        // A part counts as text as soon as it has a string "text", even an empty one; only other
        // parts are looked at as function calls.
        if (auto text = string_member(part, "text")) {
          if (!text->empty()) out.emplace_back(StreamEvent::TextDelta{std::string(*text)});
        } else if (const bj::value* call = member(part, "functionCall")) {
          // Set before the finish reason is read, because "STOP" may come in the same payload as
          // the call, or in a later one, and its meaning depends on this flag.
          state.saw_function_call = true;
          std::string id = new_call_id();
          std::string name(string_member(*call, "name").value_or(""));
          const bj::value* args = member(*call, "args");
          // The arguments arrive whole, so start and completion are emitted back to back. The
          // start event copies id and name, since the completion then moves them away.
          out.emplace_back(StreamEvent::ToolUseStart{id, name});
          // The copy gets memory of its own: the payload's may be reused for the next payload.
          bj::value input = args ? bj::value(*args, bj::storage_ptr()) : bj::value(bj::object());
          out.emplace_back(StreamEvent::ToolUseComplete{std::move(id), std::move(name), std::move(input)});
        }
      }
    }
    // "STOP" is also what ends an answer with calls, so the flag decides between ToolUse and
    // EndTurn. A reason other than these two, such as "SAFETY", becomes Error. A later reason
    // replaces an earlier one.
    if (auto reason = string_member(*first, "finishReason")) {
      if (*reason == "MAX_TOKENS")
        state.pending_stop = StopReason::MaxTokens;
      else if (*reason == "STOP")
        state.pending_stop = state.saw_function_call ? StopReason::ToolUse : StopReason::EndTurn;
      else
        state.pending_stop = StopReason::Error;
    }
  }
  // Each report replaces the counts and is not added to them: 12 and 5 followed by 12 and 9 leaves
  // 12 and 9. A count missing from a report becomes 0.
  if (const bj::value* usage = payload.if_contains("usageMetadata")) {
    state.prompt_tokens = token_count(*usage, "promptTokenCount");
    state.output_tokens = token_count(*usage, "candidatesTokenCount");
  }
  return out;
}

std::vector<StreamEvent> finish_stream(const GeminiStreamState& state) {
  // Without any finish reason the stop is inferred: ToolUse if a call was seen, else EndTurn.
  StopReason reason =
      state.pending_stop.value_or(state.saw_function_call ? StopReason::ToolUse : StopReason::EndTurn);
  std::vector<StreamEvent> out;
  out.reserve(3);
  out.emplace_back(StreamEvent::Usage{state.prompt_tokens, state.output_tokens, 0, 0});
  out.emplace_back(StreamEvent::Stop{reason});
  out.emplace_back(StreamEvent::Done{});
  return out;
}

std::vector<LlmChunk> extract_chunks_from_gemini_json(std::string_view payload) {
  boost::system::error_code ec;
  bj::value parsed = json_access::parse(payload, ec);
  // Malformed text and JSON other than an object both give an empty list. The chunks own copies of
  // their text, so they outlive the parsed value.
  if (ec || !parsed.is_object()) return {};
  return extract_chunks_from_gemini_json(parsed.get_object());
}

std::vector<LlmChunk> extract_chunks_from_gemini_json(const bj::object& payload) {
  std::vector<LlmChunk> out;
  const bj::value* candidates = payload.if_contains("candidates");
  if (candidates && candidates->is_array() && !candidates->get_array().empty()) {
    const bj::value* content = member(candidates->get_array().front(), "content");
    const bj::value* parts = content ? member(*content, "parts") : nullptr;
    if (parts && parts->is_array() && !parts->get_array().empty()) {
      auto text = string_member(parts->get_array().front(), "text");
      if (text && !text->empty()) out.emplace_back(LlmChunk::Text{std::string(*text)});
    }
  }
  // Sent for each payload that reports usage, so one completion can deliver several Usage items.
  if (const bj::value* usage = payload.if_contains("usageMetadata"))
    out.emplace_back(LlmChunk::Usage{token_count(*usage, "promptTokenCount"),
                                     token_count(*usage, "candidatesTokenCount")});
  return out;
}

}  // namespace zarvo_llm_core::gemini
