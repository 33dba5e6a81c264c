#include "agent/context/compaction.hpp"

#include <boost/json/serialize.hpp>

#include "agent/loop/token_stats.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::compaction {

namespace llm = zarvo_llm_core::types;
namespace provider = zarvo_llm_core::provider;
namespace log = platform::log;

namespace {

constexpr std::string_view kSummary = "zarvo_backend::agent::summary";

constexpr std::string_view kFixedPrompt =
    "You are summarizing an agentic conversation so it can be compacted before it exceeds the model's "
    "context "
    "window. Produce a concise but complete summary that preserves everything a continuation agent would "
    "need.\n"
    "\n"
    "Use these exact section headings (omit a section only if it has no content):\n"
    "\n"
    "## Goal\n"
    "What the user is ultimately trying to accomplish.\n"
    "\n"
    "## Constraints & Preferences\n"
    "Explicit requirements, preferences, or things to avoid.\n"
    "\n"
    "## Progress\n"
    "- Done: what has been completed.\n"
    "- In Progress: what's partly done.\n"
    "- Blocked: what's stuck and why.\n"
    "\n"
    "## Key Decisions\n"
    "Decisions already made that shouldn't be re-litigated.\n"
    "\n"
    "## Entity & Data Context\n"
    "Entity types, rows, paths, workflows referenced so far, with any relevant ids.\n"
    "\n"
    "## Next Steps\n"
    "The immediate next actions, in order.\n"
    "\n"
    "## Critical Context\n"
    "Any other load-bearing information that would be lost if dropped.";

log::Field num(std::string name, std::uint64_t value) {
  return log::display(std::move(name), std::to_string(value));
}

}  // namespace

std::size_t find_compaction_cut(std::span<const std::optional<std::uint32_t>> iterations) {
  std::size_t first = iterations.size();
  for (std::size_t i = 0; i < iterations.size(); ++i) {
    if (iterations[i]) {
      first = i;
      break;
    }
  }
  return first == 0 ? 0 : first - 1;
}

std::string format_messages_for_summary(std::span<const Message> messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    out += "--- Message " + std::to_string(i + 1) + " (" +
           (message.role == llm::Role::User ? "USER" : "ASSISTANT") + ") ---\n";
    for (const auto& block : message.content) {
      if (const auto* t = block.get_if<llm::ContentBlock::Text>()) {
        out += t->text + "\n";
      } else if (const auto* t = block.get_if<llm::ContentBlock::Thinking>()) {
        out += "[REASONING]\n" + t->text + "\n";
      } else if (const auto* u = block.get_if<llm::ContentBlock::ToolUse>()) {
        std::string input = "{}";
        try {
          input = boost::json::serialize(u->input);
        } catch (const std::exception&) {
        }
        out += "[TOOL_CALL " + u->name + "(" + input + ")]\n";
      } else if (const auto* r = block.get_if<llm::ContentBlock::ToolResult>()) {
        out += r->is_error.value_or(false) ? "[TOOL_RESULT_ERROR]\n" : "[TOOL_RESULT]\n";
        out += r->content + "\n";
      } else if (block.get_if<llm::ContentBlock::Image>()) {
        out += "[IMAGE]\n";
      } else if (block.get_if<llm::ContentBlock::FileUri>()) {
        out += "[FILE_URI]\n";
      }
    }
    out += "\n";
  }
  return out;
}

std::string summarizer_system_prompt_with_user_notes(std::optional<std::string_view> user_notes) {
  std::string prompt(kFixedPrompt);
  if (!user_notes || !platform::text::is_valid_utf8(*user_notes)) return prompt;
  auto notes = platform::text::trim(*user_notes);
  if (notes.empty()) return prompt;
  prompt += "\n\n# User-provided context (authoritative — preserve verbatim in your summary):\n\n";
  prompt += notes;
  return prompt;
}

provider::LlmResult<std::string> generate_summary(const provider::LlmProvider& llm_provider,
                                                  std::span<const Message> messages,
                                                  std::optional<std::string_view> user_notes,
                                                  std::stop_token stop) {
  const std::string transcript = format_messages_for_summary(messages);
  const std::string user_prompt = std::string(kUserPromptLead) + transcript;
  const std::string system = summarizer_system_prompt_with_user_notes(user_notes);
  const std::uint64_t total_input_chars = system.size() + user_prompt.size();
  const std::uint64_t estimated_input_tokens = token_stats::estimate_tokens(total_input_chars);
  log::emit(
      log::Level::Info, kSummary, "summarizer: invoking LLM",
      {num("message_count", messages.size()), num("formatted_history_chars", transcript.size()),
       num("user_prompt_chars", user_prompt.size()), num("system_chars", system.size()),
       num("user_summary_chars", user_notes ? user_notes->size() : 0),
       num("total_input_chars", total_input_chars), num("estimated_input_tokens", estimated_input_tokens),
       num("max_output_tokens", kSummaryMaxTokens)});

  llm::CompletionRequest request;
  request.system = system;
  request.messages.push_back(Message::user(user_prompt));
  request.max_tokens = kSummaryMaxTokens;

  std::string output;
  std::uint64_t text_deltas = 0, other_events = 0;
  std::optional<std::string> stop_reason;
  auto stream = llm_provider.stream_conversation(std::move(request));
  while (auto item = stream.next(stop)) {
    if (auto* error = std::get_if<provider::LlmError>(&*item)) return *error;
    const auto& event = std::get<llm::StreamEvent>(*item);
    if (const auto* delta = event.get_if<llm::StreamEvent::TextDelta>()) {
      output += delta->text;
      ++text_deltas;
    } else if (const auto* s = event.get_if<llm::StreamEvent::Stop>()) {
      stop_reason = std::string(llm::stop_reason_name(s->reason));
    } else if (event.get_if<llm::StreamEvent::Done>()) {
      break;
    } else {
      ++other_events;
    }
  }
  const std::string stop_debug = stop_reason ? "Some(\"" + *stop_reason + "\")" : "None";
  log::emit(log::Level::Info, kSummary, "summarizer: stream complete",
            {num("text_delta_count", text_deltas), num("other_event_count", other_events),
             num("output_chars", output.size()), log::display("stop_reason", stop_debug)});
  if (stop.stop_requested()) return provider::LlmError{provider::LlmError::Timeout{}};

  const bool blank = platform::text::is_valid_utf8(output) && platform::text::trim(output).empty();
  if (blank) {
    return provider::LlmError{provider::LlmError::ApiError{
        "compaction", 0,
        "summarizer returned empty response (sent " + std::to_string(total_input_chars) + " chars / ~" +
            std::to_string(estimated_input_tokens) + " tokens input across " +
            std::to_string(messages.size()) + " messages; stop_reason=" + stop_debug +
            "). Likely cause: input exceeded the model's context window (num_ctx) — check the model with "
            "`ollama show <model>` and bump num_ctx if needed."}};
  }
  return output;
}

}  // namespace zarvo_backend::agent::compaction
