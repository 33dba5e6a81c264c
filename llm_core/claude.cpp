/*
 * Turns completion and conversation requests into JSON bodies for the messages endpoint, and turns
 * the server-sent events of the answer into typed items on a stream. The two stream methods build
 * the whole HTTP request on the caller's side, then hand it to a spawned task that runs it and
 * pushes items through a sender. In that task a reader passes each parsed payload to an extract
 * function; the conversation one keeps three small states between payloads, because token counts,
 * tool arguments and signatures arrive in pieces. The extract functions depend on the order of
 * events: a start event fills the state, deltas extend it and a stop or closing event reports it.
 * The body builders, the retry arithmetic and the extract functions do no network work and can be
 * called on their own.
 */
#include "llm_core/claude.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "llm_core/http.hpp"
#include "llm_core/json_access.hpp"
#include "llm_core/stream_items.hpp"
#include "llm_core/streaming.hpp"
#include "platform/log.hpp"

namespace zarvo_llm_core::claude {

namespace bj = boost::json;
using json_access::member;
using json_access::string_member;
using json_access::token_count;
using provider::LlmError;
using streaming::Outcome;
using types::LlmChunk;
using types::StopReason;
using types::StreamEvent;

namespace {

constexpr std::string_view kTarget = "zarvo_llm_core::claude";
constexpr std::string_view kProvider = "claude";
constexpr std::string_view kThreadName = "llm-claude";
constexpr std::size_t kCompletionCapacity = 32;
// Counts retries, not requests: with 3, a call that meets 429 each time sends four requests and
// then reports the last 429 as its error.
constexpr unsigned kMaxRetries = 3;
constexpr auto kIdleTimeout = std::chrono::seconds(600);
constexpr std::string_view kExtractionInstruction =
    "You are a structured data extraction assistant. You MUST respond with valid JSON only \u2014 "
    "no markdown, no code fences, no commentary.";
// Counted in UTF-8 characters, not bytes; see truncate_for_log.
constexpr std::size_t kLogSnippetChars = 200;
// Caps a wait the server asked for as well as the computed one.
constexpr std::uint64_t kMaxRetryWaitSecs = 60;

bj::object ephemeral() {
  return bj::object{{"type", "ephemeral"}};
}

// Marks the last block of message `index`, when there is such a message and block.
void mark_message(bj::array& messages, std::optional<std::uint64_t> index) {
  // The subscript below is unchecked, so an index past the end has to be turned away here; it is
  // ignored without an error.
  if (!index || *index >= messages.size()) return;
  // Content that is a plain string has no block to carry the mark, so such a message stays
  // unmarked.
  auto* content = member(messages[*index], "content");
  if (!content || !content->is_array() || content->get_array().empty()) return;
  auto& last = content->get_array().back();
  if (last.is_object()) last.get_object()["cache_control"] = ephemeral();
}

// The service's web search tool: what the model may use in place of a tool named "web_search".
bj::value web_search_tool() {
  // The replacement is complete: nothing of the request's own "web_search" definition, such as its
  // description or schema, reaches the service.
  return bj::object{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}};
}

// Marks the last tool that is not one of the service's own (those carry a "type").
void mark_last_ordinary_tool(bj::array& tools) {
  // Walks from the back so that the mark lands as late as possible, since a cache mark covers
  // everything before it. With tools a, b and the search tool, the search tool is skipped and b is
  // marked; with the search tool alone nothing is marked.
  for (auto it = tools.rbegin(); it != tools.rend(); ++it) {
    if (!it->is_object()) return;
    auto& tool = it->get_object();
    if (tool.contains("type")) continue;
    tool["cache_control"] = ephemeral();
    return;
  }
}

// The schema as indented text, its members ordered by name.
std::string schema_text(bj::value schema) {
  // The schema was taken by value, so the sorting leaves the caller's copy in its own order.
  platform::json::sort_keys(schema);
  return platform::json::to_string_pretty(schema);
}

// Maps the service's word for why the answer ended. Any word not listed, "stop_sequence" for
// example, becomes Error.
StopReason stop_reason_of(std::string_view text) {
  if (text == "end_turn") return StopReason::EndTurn;
  if (text == "tool_use") return StopReason::ToolUse;
  if (text == "max_tokens") return StopReason::MaxTokens;
  return StopReason::Error;
}

// The tool call of the block that stopped, when its input parses; a warning otherwise.
std::optional<StreamEvent> complete_tool_use(ToolUseAccumulator& tool) {
  // The accumulator is emptied before the parse, so a call that is dropped below leaves nothing
  // behind for the next block.
  tool.active = false;
  std::string id = std::exchange(tool.id, {});
  std::string name = std::exchange(tool.name, {});
  std::string input_json = std::exchange(tool.input_json, {});
  // A tool called without arguments may stream no fragment at all. That is a valid call with an
  // empty object, unlike text that fails to parse.
  if (input_json.empty()) return StreamEvent::ToolUseComplete{std::move(id), std::move(name), bj::object()};
  boost::system::error_code ec;
  bj::value input = json_access::parse(input_json, ec);
  // Fragments are parsed only here, once joined: {"a" followed by :1} is valid JSON only as a
  // whole. The id and name are moved out only on the returning paths, so the warning below can
  // still log them.
  if (!ec) return StreamEvent::ToolUseComplete{std::move(id), std::move(name), std::move(input)};
  using platform::log::display;
  using platform::log::str;
  platform::log::emit(
      platform::log::Level::Warn, kTarget,
      "Dropping tool_use with unparseable arguments (truncated or malformed JSON; often a "
      "max_tokens cutoff). Not coercing to empty object.",
      {str("tool", name), str("tool_use_id", id), display("buffer_len", std::to_string(input_json.size())),
       display("error", ec.message()), str("snippet", truncate_for_log(input_json))});
  // The consumer has by then seen the ToolUseStart and the input deltas of this call, so it must
  // not count on a ToolUseComplete for each start.
  return std::nullopt;
}

// Opens the state for a tool or thinking block and announces the tool call. A block of another
// type changes no state and gives no event here.
void content_block_start(const bj::object& payload, ToolUseAccumulator& tool, ThinkingState& thinking,
                         std::vector<StreamEvent>& out) {
  const bj::value* block = payload.if_contains("content_block");
  if (!block) return;
  std::string_view type = string_member(*block, "type").value_or("");
  if (type == "tool_use") {
    std::string id(string_member(*block, "id").value_or(""));
    std::string name(string_member(*block, "name").value_or(""));
    // Passes copies, because the same id and name are moved into the event on the next line.
    tool.start(id, name);
    out.emplace_back(StreamEvent::ToolUseStart{std::move(id), std::move(name)});
  } else if (type == "thinking") {
    // Drops a signature left over from an earlier block, so that pieces of two blocks are never
    // joined.
    thinking.signature.clear();
    thinking.active = true;
    auto text = string_member(*block, "thinking");
    if (text && !text->empty())
      out.emplace_back(StreamEvent::ThinkingDelta{std::string(*text), std::nullopt});
  }
}

// Sends text, thinking and tool input on as they arrive. Signature pieces are only collected, and
// content_block_stop sends them as one; tool input is both forwarded and collected, for the parse
// at the block's stop.
void content_block_delta(const bj::object& payload, ToolUseAccumulator& tool, ThinkingState& thinking,
                         std::vector<StreamEvent>& out) {
  const bj::value* delta = payload.if_contains("delta");
  if (!delta) return;
  std::string_view type = string_member(*delta, "type").value_or("");
  if (type == "text_delta") {
    auto text = string_member(*delta, "text");
    if (text && !text->empty()) out.emplace_back(StreamEvent::TextDelta{std::string(*text)});
  } else if (type == "thinking_delta") {
    auto text = string_member(*delta, "thinking");
    if (text && !text->empty())
      out.emplace_back(StreamEvent::ThinkingDelta{std::string(*text), std::nullopt});
  } else if (type == "signature_delta") {
    if (auto signature = string_member(*delta, "signature")) thinking.signature += *signature;
  } else if (type == "input_json_delta") {
    if (auto fragment = string_member(*delta, "partial_json")) {
      tool.input_json += *fragment;
      out.emplace_back(StreamEvent::ToolUseInputDelta{std::string(*fragment)});
    }
  }
}

// Closes whichever block is open. The stop payload is not passed in, so the active flags alone
// decide what ended; this relies on blocks arriving one after another. The stop of a text block
// finds both flags false and gives nothing.
void content_block_stop(ToolUseAccumulator& tool, ThinkingState& thinking, std::vector<StreamEvent>& out) {
  if (tool.active) {
    if (auto complete = complete_tool_use(tool)) out.push_back(std::move(*complete));
  } else if (thinking.active) {
    thinking.active = false;
    // The signature travels as a ThinkingDelta with empty text, after the block's thinking text. A
    // block without a signature ends with no event.
    if (!thinking.signature.empty())
      out.emplace_back(StreamEvent::ThinkingDelta{"", std::exchange(thinking.signature, {})});
  }
}

// Joins the output count of this event with the input counts saved at message_start: 25 input
// tokens there and 15 output tokens here give one Usage with 25 and 15. Usage is added before
// Stop, so a consumer that reads up to the Stop has already had the counts.
void message_delta(const bj::object& payload, const UsageState& usage, std::vector<StreamEvent>& out) {
  if (const bj::value* counts = payload.if_contains("usage")) {
    out.emplace_back(StreamEvent::Usage{usage.input_tokens, token_count(*counts, "output_tokens"),
                                        usage.cache_creation_input_tokens, usage.cache_read_input_tokens});
  }
  if (const bj::value* delta = payload.if_contains("delta")) {
    // A missing or null stop_reason is not a string, so it gives no Stop rather than an Error one.
    if (auto reason = string_member(*delta, "stop_reason"))
      out.emplace_back(StreamEvent::Stop{stop_reason_of(*reason)});
  }
}

// The POST of one call; the beta header only for a request with the search tool. The
// client never shows request headers, so the key stays out of every error text.
platform::http_client::Request messages_request(const std::string& base_url, const std::string& api_key,
                                                const bj::value& body, bool web_search) {
  platform::http_client::Request request{
      .method = "POST",
      .url = base_url + "/v1/messages",
      .headers = {{"x-api-key", api_key},
                  {"anthropic-version", std::string(kApiVersion)},
                  {"content-type", "application/json"}},
      .body = bj::serialize(body),
  };
  if (web_search) request.headers.emplace_back("anthropic-beta", std::string(kWebSearchBeta));
  return request;
}

// Logs the wait that will really be slept, after the cap, which can be shorter than what the
// "retry-after" header asked for.
void warn_rate_limited(unsigned attempt, std::chrono::seconds wait) {
  using platform::log::display;
  platform::log::emit(
      platform::log::Level::Warn, kTarget, "Claude 429 rate limit; sleeping and retrying",
      {display("attempt", std::to_string(attempt)), display("max_retries", std::to_string(kMaxRetries)),
       display("retry_after_secs", std::to_string(wait.count()))});
}

}  // namespace

ClaudeProvider::ClaudeProvider(std::string api_key)
    : ClaudeProvider(std::move(api_key), std::string(kBaseUrl), kIdleTimeout, sleep_unless_stopped) {}

// The idle_timeout given here limits the silence of each call through the stream methods; the
// client itself is built with the fixed kIdleTimeout whatever is passed.
ClaudeProvider::ClaudeProvider(std::string api_key, std::string base_url,
                               std::chrono::milliseconds idle_timeout, SleepFunction sleep)
    : api_key_(std::move(api_key)),
      model_(kDefaultModel),
      base_url_(std::move(base_url)),
      idle_timeout_(idle_timeout),
      sleep_(std::move(sleep)),
      client_(http::build_client({std::chrono::seconds(120), kIdleTimeout})) {}

provider::CompletionStream ClaudeProvider::stream_completion(
    std::string_view prompt, const std::optional<bj::value>& json_schema) const {
  auto request =
      messages_request(base_url_, api_key_, build_completion_body(model_, prompt, json_schema), false);
  // The task captures copies of the client, request and timeout and not `this`, so it holds no
  // reference to the provider object.
  return provider::spawn_stream<LlmChunk>(
      kCompletionCapacity, [client = client_, request = std::move(request), idle = idle_timeout_](
                               platform::Sender<provider::LlmResult<LlmChunk>>& tx, std::stop_token stop) {
        streaming::name_this_thread(kThreadName);
        streaming::PayloadParser parser;
        // Lives for the whole task because the count arrives with message_start but is reported
        // only with message_delta.
        std::uint32_t input_tokens = 0;
        auto reader =
            stream_items::object_reader(tx, stop, parser, stream_error, [&](const bj::object& payload) {
              return stream_items::send_all(tx, extract_chunks_from_claude_event(payload, input_tokens),
                                            stop);
            });
        Outcome outcome = streaming::run(client, request, {idle, idle}, stop, reader);
        // A completion has no Done item: when the outcome is no failure, the task returns without
        // sending anything more.
        if (auto error = stream_items::failure(outcome, kProvider)) tx.send(std::move(*error), stop);
      });
}

provider::ConversationStream ClaudeProvider::stream_conversation(provider::CompletionRequest request) const {
  if (stream_items::has_file_uri(request)) return stream_items::file_uri_refusal(kProvider);
  // Refers into `request` or to the member, so it must be used before either goes away; the body
  // built below takes its text at once.
  const std::string& model = request.model ? *request.model : model_;
  auto http_request = messages_request(base_url_, api_key_, build_conversation_body(model, request),
                                       uses_web_search(request));
  // Inside the task `request` is the finished HTTP request, not the CompletionRequest parameter.
  // It is serialized once and the same bytes are sent on each attempt.
  return provider::spawn_stream<StreamEvent>(
      provider::kConversationCapacity,
      [client = client_, request = std::move(http_request), idle = idle_timeout_, sleep = sleep_](
          platform::Sender<provider::LlmResult<StreamEvent>>& tx, std::stop_token stop) {
        streaming::name_this_thread(kThreadName);
        streaming::PayloadParser parser;
        for (unsigned attempt = 1;; ++attempt) {
          // The three states are new for each attempt, so counts or half-built blocks of one
          // attempt cannot reach the next.
          UsageState usage;
          ToolUseAccumulator tool;
          ThinkingState thinking;
          auto reader =
              stream_items::object_reader(tx, stop, parser, stream_error, [&](const bj::object& payload) {
                return stream_items::send_all(tx, extract_stream_events(payload, usage, tool, thinking),
                                              stop);
              });
          Outcome outcome = streaming::run(client, request, {idle, idle}, stop, reader);
          // Attempts 1 to 3 may be followed by another; on attempt 4 the condition is false and
          // the 429 falls through to the error below. Without a header the waits are 5, 10 and 20
          // s, 35 s in all.
          if (outcome.kind == Outcome::Kind::Status && outcome.head.status == 429 && attempt <= kMaxRetries) {
            auto wait = retry_wait(outcome.head.header("retry-after"), attempt);
            warn_rate_limited(attempt, wait);
            // A stop during the wait ends the task with neither Done nor an error.
            if (!sleep(wait, stop)) return;
            continue;
          }
          // Done is sent only for these two outcomes, so a consumer can take its absence as a sign
          // that the answer was not whole.
          if (outcome.kind == Outcome::Kind::Ended || outcome.kind == Outcome::Kind::Completed)
            tx.send(StreamEvent::Done{}, stop);
          else if (auto error = stream_items::failure(outcome, kProvider))
            tx.send(std::move(*error), stop);
          return;
        }
      });
}

bool sleep_unless_stopped(std::chrono::seconds duration, std::stop_token stop) {
  std::mutex mutex;  // guards nothing: the wait needs one
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting and only the
  // timeout or the stop token ends the call. Nothing ever notifies `woken` itself.
  woken.wait_for(lock, stop, duration, [] { return false; });
  // Asks the token rather than the wait's result, so a stop that arrives just as the time runs out
  // still counts as stopped.
  return !stop.stop_requested();
}

bj::value build_conversation_body(std::string_view model, const types::CompletionRequest& request) {
  bj::object body;
  body["model"] = model;
  body["max_tokens"] = request.max_tokens;
  body["stream"] = true;

  // The edits below work on this JSON copy; the request's own messages keep their "recovery"
  // members.
  bj::value messages = platform::json::write(request.messages);
  for (auto& message : messages.get_array()) {
    auto* content = member(message, "content");
    if (!content || !content->is_array()) continue;
    for (auto& block : content->get_array())
      if (block.is_object()) block.get_object().erase("recovery");
  }
  // Both indexes may name the same message: the second call then writes the same mark over the
  // first. An index that is absent or out of range adds none.
  mark_message(messages.get_array(), request.cache_checkpoint_index);
  mark_message(messages.get_array(), request.within_turn_cache_index);
  body["messages"] = std::move(messages);

  // Sent as an array with one text block instead of a plain string, because the cache mark needs a
  // block to sit on.
  if (request.system) {
    body["system"] =
        bj::array{bj::object{{"type", "text"}, {"text", *request.system}, {"cache_control", ephemeral()}}};
  }
  if (!request.tools.empty()) {
    bj::array tools;
    tools.reserve(request.tools.size());
    for (const auto& tool : request.tools)
      tools.push_back(tool.name == "web_search" ? web_search_tool() : platform::json::write(tool));
    // Has to run after the search tool was substituted, since it recognizes that tool by its
    // "type" member.
    mark_last_ordinary_tool(tools);
    body["tools"] = std::move(tools);
  }
  bj::value out(std::move(body));
  // Ordering the members makes the text of a request independent of the order in which they were
  // inserted above.
  platform::json::sort_keys(out);
  return out;
}

bool uses_web_search(const types::CompletionRequest& request) {
  return std::any_of(request.tools.begin(), request.tools.end(),
                     [](const types::ToolDefinition& tool) { return tool.name == "web_search"; });
}

bj::value build_completion_body(std::string_view model, std::string_view prompt,
                                const std::optional<bj::value>& json_schema) {
  bj::object body;
  body["model"] = model;
  // Tests whether a schema was given, not what it holds: a schema that is JSON null still selects
  // 8192 and the system instruction.
  body["max_tokens"] = json_schema ? 8192 : 16384;
  body["stream"] = true;
  body["messages"] = bj::array{bj::object{{"role", "user"}, {"content", prompt}}};
  if (json_schema) {
    body["system"] = std::string(kExtractionInstruction) +
                     "\nYour response must conform exactly to this JSON schema:\n" +
                     schema_text(*json_schema);
  }
  bj::value out(std::move(body));
  platform::json::sort_keys(out);
  return out;
}

// Accepts digits only, after at most one "+". So "120" and "+120" give 120, while "", "+", "-5",
// "1.5" and " 5" give none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7f) || c == '\t';
  });
  if (!visible) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    // Checks before multiplying, so the arithmetic cannot wrap. For 18446744073709551616, one
    // above the maximum, seconds is 1844674407370955161 when the last digit 6 comes, the limit is
    // 1844674407370955160, and the value is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, unsigned attempt) {
  std::optional<std::uint64_t> asked;
  if (retry_after) asked = parse_retry_after(*retry_after);
  // Presence is what counts, so a header of "0" means retry at once. An unreadable header falls
  // back to the doubling wait: attempt 2 gives 5 << 1 = 10. The max keeps an attempt of 0 from
  // wrapping to a huge shift.
  std::uint64_t seconds = asked ? *asked : 5ull << (std::max(attempt, 1u) - 1);
  // A header asking for 600 s therefore waits 60 s.
  return std::chrono::seconds(std::min(seconds, kMaxRetryWaitSecs));
}

void ToolUseAccumulator::start(std::string new_id, std::string new_name) {
  id = std::move(new_id);
  name = std::move(new_name);
  input_json.clear();
  active = true;
}

// Parses the text and hands over to the overload below, which the live stream calls directly with
// objects that are already parsed.
std::vector<StreamEvent> extract_stream_events(std::string_view payload, UsageState& usage,
                                               ToolUseAccumulator& tool, ThinkingState& thinking) {
  boost::system::error_code ec;
  bj::value parsed = json_access::parse(payload, ec);
  if (ec || !parsed.is_object()) return {};
  return extract_stream_events(parsed.get_object(), usage, tool, thinking);
}

std::vector<StreamEvent> extract_stream_events(const bj::object& payload, UsageState& usage,
                                               ToolUseAccumulator& tool, ThinkingState& thinking) {
  std::vector<StreamEvent> out;
  // A payload without a string "type" reads as "", matches no branch and gives an empty list.
  std::string_view type = string_member(payload, "type").value_or("");
  if (type == "message_start") {
    const bj::value* message = payload.if_contains("message");
    // Without a usage object the counts stay as they were.
    if (const bj::value* counts = message ? member(*message, "usage") : nullptr) {
      usage.input_tokens = token_count(*counts, "input_tokens");
      usage.cache_creation_input_tokens = token_count(*counts, "cache_creation_input_tokens");
      usage.cache_read_input_tokens = token_count(*counts, "cache_read_input_tokens");
    }
  } else if (type == "content_block_start") {
    content_block_start(payload, tool, thinking, out);
  } else if (type == "content_block_delta") {
    content_block_delta(payload, tool, thinking, out);
  } else if (type == "content_block_stop") {
    content_block_stop(tool, thinking, out);
  } else if (type == "message_delta") {
    message_delta(payload, usage, out);
  }
  return out;
}

std::vector<LlmChunk> extract_chunks_from_claude_event(std::string_view payload,
                                                       std::uint32_t& input_tokens) {
  boost::system::error_code ec;
  bj::value parsed = json_access::parse(payload, ec);
  if (ec || !parsed.is_object()) return {};
  return extract_chunks_from_claude_event(parsed.get_object(), input_tokens);
}

// The completion counterpart of extract_stream_events: it needs no block state, because only text
// and token counts are reported and tool or thinking blocks are passed over.
std::vector<LlmChunk> extract_chunks_from_claude_event(const bj::object& payload,
                                                       std::uint32_t& input_tokens) {
  std::vector<LlmChunk> out;
  std::string_view type = string_member(payload, "type").value_or("");
  if (type == "content_block_delta") {
    const bj::value* delta = payload.if_contains("delta");
    // Looks for the "text" member without checking the delta's own type; thinking and tool input
    // deltas carry their content under other names and so give nothing.
    auto text = delta ? string_member(*delta, "text") : std::nullopt;
    if (text && !text->empty()) out.emplace_back(LlmChunk::Text{std::string(*text)});
  } else if (type == "message_start") {
    const bj::value* message = payload.if_contains("message");
    if (const bj::value* counts = message ? member(*message, "usage") : nullptr)
      input_tokens = token_count(*counts, "input_tokens");
  } else if (type == "message_delta") {
    if (const bj::value* counts = payload.if_contains("usage"))
      out.emplace_back(LlmChunk::Usage{input_tokens, token_count(*counts, "output_tokens")});
  }
  return out;
}

std::optional<LlmError> stream_error(const bj::object& payload) {
  // An absent "type" compares unequal to "error", so such a payload is no error either.
  if (string_member(payload, "type") != "error") return std::nullopt;
  const bj::value* error = payload.if_contains("error");
  // The event comes inside an answer whose HTTP status was a success, so a status has to be made
  // up from the error's type. An "overloaded_error" with message "Overloaded" becomes ApiError
  // with "claude", 529 and "Overloaded".
  std::uint16_t status = 500;
  std::string message;
  if (error) {
    if (string_member(*error, "type") == "overloaded_error") status = 529;
    if (auto text = string_member(*error, "message"))
      message = *text;
    else
      message = bj::serialize(*error);
  } else {
    message = bj::serialize(payload);
  }
  return LlmError::ApiError{std::string(kProvider), status, std::move(message)};
}

std::string truncate_for_log(std::string_view text) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < kLogSnippetChars) {
    // Takes one lead byte and then its continuation bytes (those of the form 10xxxxxx), so the cut
    // never splits a character.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    ++chars;
  }
  if (end == text.size()) return std::string(text);
  // The number is bytes, not characters: 250 two-byte characters are 500 bytes, the first 200
  // characters take 400, and the note reads "+100 bytes".
  return std::string(text.substr(0, end)) + "\u2026[+" + std::to_string(text.size() - end) + " bytes]";
}

}  // namespace zarvo_llm_core::claude
