#include <fmt/format.h>

#include "agent/tools/protocols/protocol_tools.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::agent::tools::protocols {

namespace walk = services::protocol_session_service;
namespace mp = models::protocol;

namespace {

bool blank_text(const std::optional<std::string>& text) {
  return !text || mp::trim_white_space(*text).empty();
}

std::string answer_hint(const walk::PromptEnvelope& prompt) {
  switch (prompt.prompt_type) {
    case mp::ProtocolPromptType::FreeText:
      return "free_text (string)";
    case mp::ProtocolPromptType::YesNo:
      return "yes_no (boolean true/false, or 'yes'/'no')";
    case mp::ProtocolPromptType::List:
      return "list (array of strings)";
    case mp::ProtocolPromptType::Scale:
      return fmt::format("scale (integer in [{}, {}])", prompt.scale_min.value_or(1),
                         prompt.scale_max.value_or(5));
    case mp::ProtocolPromptType::ScoreMatrix:
      return "score_matrix (object mapping each item label to a numeric score)";
  }
  return "";
}

std::string format_completed(const walk::CompleteTurn& c) {
  return fmt::format(
      "Protocol \"{}\" complete — {} step{} walked, {} prompt{} answered.\n\nSummarise the user's answers "
      "back to them "
      "in your next reply, then close out the conversation. Do not start a new protocol unless the user "
      "asks.",
      c.protocol_name, c.step_count, c.step_count == 1 ? "" : "s", c.answered_count,
      c.answered_count == 1 ? "" : "s");
}

std::string format_prompt(const walk::PromptTurn& t) {
  std::string out;
  if (t.loop_context) {
    const auto& item = t.loop_context->item;
    const std::string value =
        item.is_string() ? std::string(item.get_string()) : platform::json::to_string(item);
    out += fmt::format("Iterating over `{}` — iteration {} of {}. Current value: {}\n\n",
                       t.loop_context->slot, t.loop_context->position, t.loop_context->count, value);
  }
  out += fmt::format("Protocol \"{}\" — step {}/{}: {}\n", t.protocol_name, t.step_index, t.step_count,
                     t.step_name);
  if (!blank_text(t.step_description)) out += *t.step_description + "\n";
  out += "Expected answer type: " + answer_hint(t.prompt) + "\n";
  if (t.prompt.is_optional) out += "This prompt is optional — the user may decline to answer.\n";
  if (!blank_text(t.prompt.rationale))
    out += "Why this question (don't read aloud): " + *t.prompt.rationale + "\n";
  switch (t.step_kind) {
    case mp::ProtocolStepKind::UserInput:
      out += "\nAsk the user, word-for-word, in your reply (do not paraphrase, no preamble):\n\n";
      break;
    case mp::ProtocolStepKind::InternalReasoning:
      out +=
          "\nThis is an INTERNAL reasoning step — do NOT address the user. Reason through the prompt below "
          "yourself "
          "and produce the answer:\n\n";
      break;
    case mp::ProtocolStepKind::ExpectedOutput:
      out +=
          "\nThis step expects a DELIVERABLE from you — do NOT ask the user. Produce the output requested "
          "below:\n\n";
      break;
    case mp::ProtocolStepKind::ForEach:
      out +=
          "\nThis is a ForEach step — the runner is iterating a child protocol over a list. You should not "
          "see this "
          "directly; if you do, treat the prompt as authoritative and answer it.\n\n";
      break;
  }
  out += "> " + t.prompt.prompt_text + "\n\n";
  switch (t.step_kind) {
    case mp::ProtocolStepKind::UserInput:
      out +=
          "When the user answers, call submit_protocol_answer with a SELF-CONTAINED restatement of their "
          "reply — not "
          "the raw text. The stored answer is later displayed next to the prompt above with no surrounding "
          "chat "
          "context, so it must make sense on its own. If you offered choices, examples, or propositions the "
          "user is "
          "responding to, bake the relevant ones into the answer (e.g. instead of \"all of them make "
          "sense\", write "
          "\"User accepts all proposed chunks: invest-at-all, position size, entry timing, thesis, "
          "downsides, hold "
          "horizon\"). Preserve the user's intent and any specifics they added; do not editorialize or add "
          "information the user didn't give. For yes/no, scale, and similarly self-evident types, the "
          "canonical "
          "answer is already self-contained — pass it as-is.";
      break;
    case mp::ProtocolStepKind::InternalReasoning:
      out +=
          "When you have reasoned out an answer, call submit_protocol_answer({\"answer\": <your own reasoned "
          "answer "
          "matching the expected type>}). Do not ask the user this question.";
      break;
    case mp::ProtocolStepKind::ExpectedOutput:
      out +=
          "When you have produced the deliverable, call submit_protocol_answer({\"answer\": <your "
          "deliverable "
          "matching the expected type>}). Do not relay this prompt to the user.";
      break;
    case mp::ProtocolStepKind::ForEach:
      out += "Call submit_protocol_answer({\"answer\": <answer matching the expected type>}).";
      break;
  }
  return out;
}

}  // namespace

std::string format_turn(const walk::ProtocolTurn& turn) {
  if (const auto* c = std::get_if<walk::CompleteTurn>(&turn)) return format_completed(*c);
  return format_prompt(std::get<walk::PromptTurn>(turn));
}

}  // namespace zarvo_backend::agent::tools::protocols
