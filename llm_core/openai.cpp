/*
 * Speaks the chat-completions format that several services share: it builds the JSON body, posts
 * it from a spawned task and turns the streamed chunks into items. payload_reader handles the end
 * marker and in-stream errors before a chunk reaches the stream's own handler. In a conversation,
 * chunk_events emits deltas at once and gathers the fragments of tool calls by index in an
 * OpenAIStreamState; finalize_stream then consumes that state to produce the complete calls, the
 * usage and the stop, so it has to come last. Completions keep no state and forward text and usage
 * directly.
 */
#include "llm_core/openai.hpp"

#include <boost/json/serialize.hpp>
#include <iterator>
#include <utility>

#include "llm_core/json_access.hpp"
#include "llm_core/stream_items.hpp"
#include "llm_core/streaming.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace zarvo_llm_core::openai {

namespace {

namespace json = boost::json;
using json_access::string_member;
using json_access::token_count;
using provider::LlmError;
using streaming::Next;
using streaming::Outcome;
using types::ContentBlock;
using types::LlmChunk;
using types::StreamEvent;

constexpr std::string_view kTarget = "zarvo_llm_core::openai";
constexpr std::string_view kProvider = "openai";
constexpr std::size_t kCompletionCapacity = 64;
constexpr std::string_view kThreadName = "llm-openai";
constexpr std::string_view kTimedOutMessage =
    "openai: stream timed out (commonly Ollama/local-model cold start \u2014 first byte never arrived within "
    "prefill_timeout)";

constexpr auto kHostedPrefill = std::chrono::seconds(120);
// Five times the hosted wait, because a local server may have to load its model before it sends
// the first byte.
constexpr auto kLocalPrefill = std::chrono::seconds(600);
constexpr auto kChunkIdle = std::chrono::seconds(600);

// The texts of the non-empty blocks of kind B, joined with "\n".
template <class B>
std::string joined_texts(const std::vector<ContentBlock>& blocks) {
  // Texts "a", "" and "b" give "a\nb": an empty block adds no separator. B can be any block kind
  // with a text member, here Text or Thinking.
  std::string out;
  bool first = true;
  for (const auto& block : blocks) {
    const B* b = block.get_if<B>();
    if (!b || b->text.empty()) continue;
    if (!first) out += '\n';
    out += b->text;
    first = false;
  }
  return out;
}

template <class B>
bool has_nonempty(const std::vector<ContentBlock>& blocks) {
  // Applies the same test as joined_texts, so a true result guarantees that the joined text is not
  // empty.
  for (const auto& block : blocks)
    if (const B* b = block.get_if<B>(); b && !b->text.empty()) return true;
  return false;
}

json::object assistant_message(const types::Message& message) {
  json::object out;
  // Present even when the message holds nothing but tool calls; it is then an empty string.
  out["content"] = joined_texts<ContentBlock::Text>(message.content);
  if (has_nonempty<ContentBlock::Thinking>(message.content)) {
    // Reasoning goes out under both names that chunk_events accepts on the way in. The first
    // assignment copies the text and the second moves it, so their order matters.
    std::string reasoning = joined_texts<ContentBlock::Thinking>(message.content);
    out["reasoning"] = reasoning;
    out["reasoning_content"] = std::move(reasoning);
  }
  out["role"] = "assistant";
  json::array calls;
  for (const auto& block : message.content) {
    const auto* call = block.get_if<ContentBlock::ToolUse>();
    if (!call) continue;
    // The format wants the arguments as a string that contains JSON, not as a nested object: input
    // {"a":1} is sent as "{\"a\":1}". finalize_stream does the reverse for calls that come in.
    calls.push_back(json::object{
        {"function", json::object{{"arguments", json::serialize(call->input)}, {"name", call->name}}},
        {"id", call->id},
        {"type", "function"},
    });
  }
  // Left out when there are no calls, so a plain answer carries no empty list.
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

// Appends to the caller's array because one message can become several entries or none: a text and
// two tool results give three entries, while a message of images alone gives none. Each result
// needs an entry of its own, since an entry carries one tool_call_id.
void push_user_message(json::array& out, const types::Message& message) {
  if (has_nonempty<ContentBlock::Text>(message.content))
    out.push_back(
        json::object{{"content", joined_texts<ContentBlock::Text>(message.content)}, {"role", "user"}});
  for (const auto& block : message.content) {
    const auto* result = block.get_if<ContentBlock::ToolResult>();
    if (!result) continue;
    out.push_back(
        json::object{{"content", result->content}, {"role", "tool"}, {"tool_call_id", result->tool_use_id}});
  }
}

json::object stream_options() {
  // OpenAI's streams carry usage only on request; without this option the token counts would stay
  // 0.
  return json::object{{"include_usage", true}};
}

// The conversation body; with `deepseek`, DeepSeek's thinking switch and reasoning effort
// join it in their places by name.
json::value chat_body(std::string_view model, const types::CompletionRequest& request, bool deepseek) {
  json::array messages;
  if (request.system) messages.push_back(json::object{{"content", *request.system}, {"role", "system"}});
  for (const auto& message : request.messages) {
    if (message.role == types::Role::Assistant)
      messages.push_back(assistant_message(message));
    else
      push_user_message(messages, message);
  }
  // Members are added in the order of their names, and boost::json keeps that order when
  // serializing, so the body comes out sorted without a sorting pass. A new member belongs in its
  // alphabetical place.
  json::object body;
  if (deepseek) body["extra_body"] = json::object{{"thinking", json::object{{"type", "enabled"}}}};
  body["max_tokens"] = request.max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = model;
  // Only two levels are sent: "xhigh" becomes "max", and any other value, "low" included, becomes
  // "high". Without a value the member is left out.
  if (deepseek && request.reasoning_effort)
    body["reasoning_effort"] = *request.reasoning_effort == "xhigh" ? "max" : "high";
  body["stream"] = true;
  body["stream_options"] = stream_options();
  if (!request.tools.empty()) {
    json::array tools;
    for (const auto& tool : request.tools)
      tools.push_back(json::object{
          {"function",
           json::object{
               {"description", tool.description}, {"name", tool.name}, {"parameters", tool.input_schema}}},
          {"type", "function"},
      });
    body["tools"] = std::move(tools);
  }
  return body;
}

json::value completion_body(std::string_view model, std::string_view prompt,
                            const std::optional<json::value>& json_schema) {
  // Sets no output limit, unlike the conversation body, so the service's own default applies.
  json::object body;
  body["messages"] = json::array{json::object{{"content", prompt}, {"role", "user"}}};
  body["model"] = model;
  if (json_schema)
    body["response_format"] = json::object{
        {"json_schema", json::object{{"name", "response"}, {"schema", *json_schema}, {"strict", true}}},
        {"type", "json_schema"},
    };
  body["stream"] = true;
  body["stream_options"] = stream_options();
  return body;
}

platform::http_client::Request post(const std::string& url, const std::string& api_key,
                                    const json::value& body) {
  // The client never shows request headers, so the key stays out of every error text.
  return platform::http_client::Request{
      .method = "POST",
      .url = url,
      .headers = {{"authorization", "Bearer " + api_key}, {"content-type", "application/json"}},
      .body = json::serialize(body),
  };
}

// The first element of a non-empty "choices" array, if it is an object.
const json::object* first_choice(const json::object& chunk) {
  // The chunk that reports usage at the end of a stream has an empty "choices" array, so null is a
  // normal result here. The returned pointer refers into the chunk and is valid only as long as
  // the chunk is.
  const json::value* choices = chunk.if_contains("choices");
  const json::array* list = choices ? choices->if_array() : nullptr;
  if (!list || list->empty()) return nullptr;
  return list->front().if_object();
}

types::StopReason stop_reason_of(std::string_view finish_reason) {
  if (finish_reason == "stop") return types::StopReason::EndTurn;
  if (finish_reason == "length") return types::StopReason::MaxTokens;
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return types::StopReason::ToolUse;
  // Reasons not listed above, such as "content_filter", end up here, so an unfamiliar reason is
  // never taken for a normal end.
  return types::StopReason::Error;
}

// Merges one fragment into its call. A first fragment with index 0, id "a" and name "f" opens the
// call and emits ToolUseStart; later fragments {"x": and 1} are appended to the arguments, which
// finalize_stream parses as {"x":1}. The fragments need not be valid JSON by themselves.
void tool_call_delta(OpenAIStreamState& state, const json::object& delta, std::vector<StreamEvent>& events) {
  // An index that is missing, negative or not an integer reads as 0.
  std::uint64_t index = 0;
  if (const json::value* i = delta.if_contains("index")) {
    // boost::json parses an integer as int64 when it fits and as uint64 only above that range, so
    // both kinds are checked.
    if (i->is_uint64()) index = i->get_uint64();
    if (i->is_int64() && i->get_int64() >= 0) index = static_cast<std::uint64_t>(i->get_int64());
  }
  // The first fragment with a given index creates the entry; later ones find it again.
  PartialToolCall& call = state.tool_calls[index];
  // The first non-empty id stays. It must not change later, because ToolUseStart has announced it
  // and ToolUseComplete has to carry the same one.
  if (auto id = string_member(delta, "id"); id && !id->empty() && call.id.empty()) call.id = *id;
  if (const json::value* f = delta.if_contains("function")) {
    if (const json::object* function = f->if_object()) {
      if (auto name = string_member(*function, "name"); name && !name->empty()) call.name = *name;
      if (const json::value* a = function->if_contains("arguments")) {
        if (const json::string* arguments = a->if_string()) {
          call.arguments.append(arguments->data(), arguments->size());
          if (!arguments->empty())
            events.emplace_back(StreamEvent::ToolUseInputDelta{std::string(*arguments)});
        }
      }
    }
  }
  // A call is announced once, as soon as its name is known. If no id has come by then, one is made
  // up: prefix "call_synth_1a2b3c4d_" and index 1 give "call_synth_1a2b3c4d_1".
  if (!call.started && !call.name.empty()) {
    if (call.id.empty()) call.id = state.synthetic_id_prefix + std::to_string(index);
    call.started = true;
    state.saw_tool_call = true;
    events.emplace_back(StreamEvent::ToolUseStart{call.id, call.name});
  }
}

std::optional<LlmError> payload_error(const json::object& payload) {
  return stream_items::error_object(payload, kProvider);
}

// The body's data payloads, read by a task: "[DONE]" completes the stream, an in-stream
// error ends it with its item, and every other payload that is a JSON object goes to
// `handle`, which returns false when the consumer is gone.
template <class T, class Handle>
std::function<Next(std::string_view)> payload_reader(platform::Sender<provider::LlmResult<T>>& tx,
                                                     std::stop_token stop, streaming::PayloadParser& parser,
                                                     Handle handle) {
  // The end marker is not JSON, so it has to be recognized before the payload reaches the parsing
  // reader.
  return [read = stream_items::object_reader(tx, stop, parser, payload_error, std::move(handle))](
             std::string_view payload) { return payload == "[DONE]" ? Next::Complete : read(payload); };
}

// The events of one chunk that is a JSON object; see process_chunk.
std::vector<StreamEvent> chunk_events(OpenAIStreamState& state, const json::object& chunk) {
  std::vector<StreamEvent> events;
  if (const json::object* choice = first_choice(chunk)) {
    const json::value* d = choice->if_contains("delta");
    if (const json::object* delta = d ? d->if_object() : nullptr) {
      if (auto content = string_member(*delta, "content"); content && !content->empty())
        events.emplace_back(StreamEvent::TextDelta{std::string(*content)});
      const json::value* reasoning = delta->if_contains("reasoning");
      // The second name is consulted only when the first is absent, so a service that sends both
      // does not deliver the same thought twice.
      if (!reasoning) reasoning = delta->if_contains("reasoning_content");
      if (const json::string* text = reasoning ? reasoning->if_string() : nullptr; text && !text->empty())
        events.emplace_back(StreamEvent::ThinkingDelta{std::string(*text), std::nullopt});
      const json::value* calls = delta->if_contains("tool_calls");
      if (const json::array* list = calls ? calls->if_array() : nullptr)
        for (const auto& element : *list)
          if (const json::object* call = element.if_object()) tool_call_delta(state, *call, events);
    }
    // Chunks before the last usually carry a null finish_reason, which reads as absent and leaves
    // the state alone. If several reasons arrive, the last one counts.
    if (auto reason = string_member(*choice, "finish_reason")) state.stop_reason = stop_reason_of(*reason);
  }
  // With include_usage, ordinary chunks can carry "usage": null. Skipping those keeps counts
  // already received from being reset to 0.
  if (const json::value* usage = chunk.if_contains("usage"); usage && !usage->is_null()) {
    state.input_tokens = token_count(*usage, "prompt_tokens");
    state.output_tokens = token_count(*usage, "completion_tokens");
  }
  return events;
}

// The log line of a transfer that went wrong: a failure before the head (one after it is
// not logged), an error status, or a timeout with its phase.
void log_failure(const Outcome& outcome) {
  // Each kind is listed and there is no default, so a compiler that checks enum switches can point
  // out a kind added later.
  switch (outcome.kind) {
    case Outcome::Kind::Failed:
      if (!outcome.head_seen)
        platform::log::error(kTarget, "openai: request failed: {}", outcome.error->what());
      return;
    case Outcome::Kind::Status:
      platform::log::error(kTarget, "openai: chat/completions returned {} {}: {}", outcome.head.status,
                           outcome.head.reason, outcome.body);
      return;
    case Outcome::Kind::TimedOut:
      // The limit is logged in whole seconds, rounded down: 120000 ms is logged as 120, 1500 ms as
      // 1.
      platform::log::emit(
          platform::log::Level::Error, kTarget, kTimedOutMessage,
          {platform::log::str("phase", std::string(outcome.phase)),
           platform::log::display(
               "timeout_secs",
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(outcome.timeout).count()))});
      return;
    case Outcome::Kind::Ended:
    case Outcome::Kind::Completed:
    case Outcome::Kind::Abandoned:
      return;
  }
}

// The fixed services, in the order of OpenAIBackend's variants.
struct Service {
  std::string_view key;
  std::string_view base_url;
  std::string_view model;
};
// Looked up by the index of the variant's active alternative, so each row must stand at the
// position of its alternative, and Custom, which has no row, must be the last one.
constexpr Service kServices[] = {
    {"openai", "https://api.openai.com/v1", "gpt-4o"},
    {"groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile"},
    {"deepseek", "https://api.deepseek.com/v1", "deepseek-chat"},
    {"openrouter", "https://openrouter.ai/api/v1", "openrouter/auto"},
    {"mistral", "https://api.mistral.ai/v1", "mistral-large-latest"},
    {"together", "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo"},
    {"fireworks", "https://api.fireworks.ai/inference/v1",
     "accounts/fireworks/models/llama-v3p3-70b-instruct"},
    {"ollama", "http://localhost:11434/v1", "llama3.1"},
    {"lmstudio", "http://localhost:1234/v1", "local-model"},
};
// Nine rows plus Custom make ten alternatives. This catches an alternative added without a row,
// but not two rows in the wrong order.
static_assert(std::size(kServices) + 1 == std::variant_size_v<OpenAIBackend::Variant>);

}  // namespace

std::string_view OpenAIBackend::provider_key() const {
  // Custom has to be tested first: its index is one past the last row, so the lookup would read
  // beyond the table. The two methods below keep the same order.
  return is<Custom>() ? "custom" : kServices[value.index()].key;
}

std::string OpenAIBackend::base_url() const {
  if (const auto* custom = std::get_if<Custom>(&value)) return custom->base_url;
  return std::string(kServices[value.index()].base_url);
}

std::string OpenAIBackend::default_model() const {
  if (const auto* custom = std::get_if<Custom>(&value)) return custom->model;
  return std::string(kServices[value.index()].model);
}

// The two timeouts are stored beside the client because the client knows only the larger one;
// streaming::run is given both for each call.
OpenAIProvider::OpenAIProvider(std::string api_key, std::string base_url, std::string model,
                               OpenAIBackend backend, http::StreamTimeouts timeouts)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      backend_(std::move(backend)),
      prefill_timeout_(timeouts.prefill),
      chunk_idle_timeout_(timeouts.chunk_idle),
      client_(http::build_client(timeouts)) {}

OpenAIProvider OpenAIProvider::from_backend(OpenAIBackend backend, std::string api_key) {
  bool local = backend.is<OpenAIBackend::Ollama>() || backend.is<OpenAIBackend::LmStudio>();
  http::StreamTimeouts timeouts{local ? kLocalPrefill : kHostedPrefill, kChunkIdle};
  // URL and model are read into locals before the backend is moved. Inside the call below, the
  // order in which arguments are evaluated is not fixed, so the backend could already be empty
  // when it is asked.
  std::string base_url = backend.base_url();
  std::string model = backend.default_model();
  return OpenAIProvider(std::move(api_key), std::move(base_url), std::move(model), std::move(backend),
                        timeouts);
}

// The longer local wait depends on the backend kind and not on the URL, so a localhost address
// given here gets 120 s; with_base_url_and_timeouts lets the caller choose.
OpenAIProvider OpenAIProvider::with_base_url(std::string api_key, std::string base_url, std::string model) {
  return with_base_url_and_timeouts(std::move(api_key), std::move(base_url), std::move(model),
                                    {kHostedPrefill, kChunkIdle});
}

OpenAIProvider OpenAIProvider::with_base_url_and_timeouts(std::string api_key, std::string base_url,
                                                          std::string model, http::StreamTimeouts timeouts) {
  // Copies the URL and the model, so this has to come before the moves in the next statement.
  OpenAIBackend backend = OpenAIBackend::Custom{base_url, model};
  return OpenAIProvider(std::move(api_key), std::move(base_url), std::move(model), std::move(backend),
                        timeouts);
}

provider::CompletionStream OpenAIProvider::stream_completion(
    std::string_view prompt, const std::optional<boost::json::value>& json_schema) const {
  auto request =
      post(base_url_ + "/chat/completions", api_key_, completion_body(model_, prompt, json_schema));
  http::StreamTimeouts timeouts{prefill_timeout_, chunk_idle_timeout_};
  return provider::spawn_stream<LlmChunk>(
      kCompletionCapacity, [client = client_, request = std::move(request), timeouts](
                               platform::Sender<provider::LlmResult<LlmChunk>>& tx, std::stop_token stop) {
        streaming::name_this_thread(kThreadName);
        streaming::PayloadParser parser;
        auto reader = payload_reader(tx, stop, parser, [&](const json::object& chunk) {
          if (const json::object* choice = first_choice(chunk)) {
            const json::value* delta = choice->if_contains("delta");
            auto content = delta ? string_member(*delta, "content") : std::nullopt;
            // A failed send means the consumer is gone, and returning false reports that to the
            // reader. Empty content just falls through to the usage check.
            if (content && !content->empty() &&
                !tx.send(LlmChunk(LlmChunk::Text{std::string(*content)}), stop))
              return false;
          }
          // Looked up outside the choice, because the chunk with the totals may have no choice at
          // all.
          if (const json::value* usage = chunk.if_contains("usage"))
            return tx.send(LlmChunk(LlmChunk::Usage{token_count(*usage, "prompt_tokens"),
                                                    token_count(*usage, "completion_tokens")}),
                           stop);
          return true;
        });
        Outcome outcome = streaming::run(client, request, timeouts, stop, reader);
        // A timeout gets no special treatment here, unlike in a conversation, where it closes the
        // answer with a stop reason.
        if (auto error = stream_items::failure(outcome, kProvider)) tx.send(std::move(*error), stop);
      });
}

provider::ConversationStream OpenAIProvider::stream_conversation(provider::CompletionRequest request) const {
  // Refused before a request is built: the message builders above look only for texts, thinking,
  // calls and results, so a file block would otherwise vanish without notice.
  if (stream_items::has_file_uri(request)) return stream_items::file_uri_refusal(kProvider);
  const std::string& model = request.model ? *request.model : model_;
  std::string url = base_url_ + "/chat/completions";
  // The DeepSeek members depend on the backend kind alone; a Custom backend that points at the
  // same host does not get them.
  auto http_request = post(url, api_key_, chat_body(model, request, backend_.is<OpenAIBackend::DeepSeek>()));
  platform::log::debug(kTarget, "openai: POST {} model={}", url, model);
  http::StreamTimeouts timeouts{prefill_timeout_, chunk_idle_timeout_};
  return provider::spawn_stream<StreamEvent>(
      provider::kConversationCapacity,
      [client = client_, request = std::move(http_request), timeouts](
          platform::Sender<provider::LlmResult<StreamEvent>>& tx, std::stop_token stop) {
        streaming::name_this_thread(kThreadName);
        streaming::PayloadParser parser;
        OpenAIStreamState state;
        // Indexes start again in each stream, so the random part keeps made-up ids of different
        // turns apart. Eight characters of the UUID are used.
        state.synthetic_id_prefix = "call_synth_" + platform::Uuid::v4().str().substr(0, 8) + "_";
        auto reader = payload_reader(tx, stop, parser, [&](const json::object& chunk) {
          return stream_items::send_all(tx, chunk_events(state, chunk), stop);
        });
        Outcome outcome = streaming::run(client, request, timeouts, stop, reader);
        log_failure(outcome);
        // The body ended without a finish reason, so the answer is treated as truncated. If a
        // reason had arrived before the end, the answer counts as whole even without the "[DONE]"
        // marker.
        if (outcome.kind == Outcome::Kind::Ended && !state.stop_reason) state.cut_off = true;
        // A timeout still closes the answer, with the Timeout stop reason, in place of an error item.
        if (outcome.kind == Outcome::Kind::TimedOut) {
          // Replaces a finish reason that may have arrived before the timeout. Calls whose
          // arguments are already complete are still delivered by finalize_stream.
          state.stop_reason = types::StopReason::Timeout;
        } else if (outcome.kind == Outcome::Kind::Abandoned) {
          // The consumer has gone, so neither an error nor closing events would reach anyone.
          return;
        } else if (auto error = stream_items::failure(outcome, kProvider)) {
          // The error is the last item. Gathered calls and token counts are discarded with the
          // state.
          tx.send(std::move(*error), stop);
          return;
        }
        stream_items::send_all(tx, finalize_stream(std::move(state)), stop);
      });
}

boost::json::value build_chat_body(std::string_view model, const types::CompletionRequest& request) {
  // Gives the plain body without the DeepSeek members; stream_conversation calls chat_body
  // directly to be able to add them.
  return chat_body(model, request, false);
}

std::vector<StreamEvent> process_chunk(OpenAIStreamState& state, const boost::json::value& chunk) {
  const json::object* o = chunk.if_object();
  // A chunk that is not an object yields no events and leaves the state as it was.
  return o ? chunk_events(state, *o) : std::vector<StreamEvent>{};
}

// Takes the state by value because it moves ids and names out of it. Complete calls come first,
// then Usage, then Stop unless the answer was cut off, and Done is last in either case.
std::vector<StreamEvent> finalize_stream(OpenAIStreamState state) {
  std::vector<StreamEvent> events;
  for (auto& [index, call] : state.tool_calls) {
    // A call without a name was never announced by ToolUseStart, so it gets no completion either.
    if (call.name.empty()) continue;
    if (call.id.empty()) call.id = state.synthetic_id_prefix + std::to_string(index);
    // A call that received no arguments at all is valid and gets {}, as for a tool without
    // parameters. Only text that is present but does not parse leads to a drop.
    json::value input = json::object();
    if (!call.arguments.empty()) {
      boost::system::error_code ec;
      input = json_access::parse(call.arguments, ec);
      if (ec) {
        platform::log::emit(
            platform::log::Level::Warn, kTarget,
            "Dropping tool_call with unparseable arguments (truncated or malformed JSON). Not coercing to "
            "empty "
            "object.",
            {platform::log::str("tool", call.name), platform::log::str("tool_call_id", call.id),
             platform::log::display("buffer_len", std::to_string(call.arguments.size())),
             platform::log::display("error", ec.message())});
        // A stream cut inside {"path":"a ends here. The start of this call has already been sent,
        // so consumers must cope with a start that has no completion. The remaining calls are
        // still processed.
        continue;
      }
    }
    events.emplace_back(
        StreamEvent::ToolUseComplete{std::move(call.id), std::move(call.name), std::move(input)});
  }
  events.emplace_back(StreamEvent::Usage{state.input_tokens, state.output_tokens, 0, 0});
  // Done without a Stop is how a consumer can tell a truncated answer from a finished one.
  if (state.cut_off) {
    events.emplace_back(StreamEvent::Done{});
    return events;
  }
  // A reason from the service or the timeout comes first. The fallback serves a stream that
  // reached "[DONE]" without one: ToolUse if a call was announced, else EndTurn.
  types::StopReason reason = state.stop_reason     ? *state.stop_reason
                             : state.saw_tool_call ? types::StopReason::ToolUse
                                                   : types::StopReason::EndTurn;
  events.emplace_back(StreamEvent::Stop{reason});
  events.emplace_back(StreamEvent::Done{});
  return events;
}

std::optional<provider::LlmError> stream_error(const boost::json::value& payload) {
  const json::object* o = payload.if_object();
  // A payload that is not an object cannot carry an error object, so it reads as no error.
  return o ? payload_error(*o) : std::nullopt;
}

}  // namespace zarvo_llm_core::openai
