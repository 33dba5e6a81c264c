/*
 * Decides which messages of a stored conversation go into the next model request and records a
 * reason for each one. A caller can build the input with input_from_state and pass it to
 * assemble_next_turn_context, which settles the summary, gives every message a verdict, adds
 * messages that complete a tool call pair, and only then copies the chosen ones and estimates
 * their tokens. The verdict list is what these steps share: the first pass fills it, and the
 * pairing step can only switch entries on.
 */
#include "agent/context/context_assembly.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "agent/loop/token_stats.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::context_assembly {

ZARVO_JSON_ENUM_IMPL(InclusionReason)
ZARVO_JSON_RECORD_IMPL(MessageInclusion)

namespace llm = zarvo_llm_core::types;

namespace {

// Returns a trimmed view into the caller's text, so a summary of whitespace alone counts as absent
// and a kept one loses its outer whitespace.
std::optional<std::string_view> present(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The estimate is capped at the 32-bit maximum before the cast, because a plain cast of a larger
// value would wrap to a small number.
std::uint32_t tokens_of(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(token_stats::estimate_tokens(bytes),
                                                            std::numeric_limits<std::uint32_t>::max()));
}

struct Verdict {
  bool included = false;
  InclusionReason reason = InclusionReason::CurrentTurn;
};

}  // namespace

NextTurnContextInput input_from_state(const types::ConversationState& state,
                                      const std::map<platform::Uuid, bool>& overrides,
                                      std::uint64_t tool_definitions_chars) {
  // The text views, the spans and the overrides pointer refer to `state` and `overrides`
  // themselves. Neither may change or go away before the assembly has run, so a temporary map must
  // not be passed here.
  NextTurnContextInput input;
  input.pre_summary = view(state.next_turn.pre_summary);
  input.user_summary = view(state.next_turn.user_summary);
  input.final_summary_manual = view(state.next_turn.final_summary_manual);
  input.system_prompt = state.system_prompt;
  input.messages = state.messages;
  input.message_iterations = state.message_iterations;
  input.message_ids = state.message_ids;
  input.default_n = state.next_turn.default_n;
  input.tool_definitions_chars = tool_definitions_chars;
  input.overrides = &overrides;
  input.final_summary_mode = state.next_turn.final_summary_mode;
  input.pre_summary_anchor_message_id = state.next_turn.pre_summary_anchor_message_id;
  input.include_summary = state.next_turn.include_summary;
  input.include_pre_cut = state.next_turn.include_pre_cut;
  return input;
}

std::optional<std::string> resolve_final_summary(std::optional<std::string_view> pre_summary,
                                                 std::optional<std::string_view> user_summary,
                                                 FinalSummaryMode mode,
                                                 std::optional<std::string_view> manual_summary) {
  auto own = [](std::optional<std::string_view> text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  auto pre = present(pre_summary);
  auto user = present(user_summary);
  switch (mode) {
    case FinalSummaryMode::Pre:
      return own(pre);
    case FinalSummaryMode::User:
      return own(user);
    // A blank manual text gives no summary at all; the other two texts are not used in its place.
    case FinalSummaryMode::Manual:
      return own(present(manual_summary));
    case FinalSummaryMode::Merged:
      break;
  }
  if (pre && user) {
    std::string merged = "## Auto-generated recap\n\n";
    merged += *pre;
    merged += "\n\n## User-provided notes\n\n";
    merged += *user;
    return merged;
  }
  return own(pre ? pre : user);
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes are counted and a
    // cut never splits a character. With max_chars 2, "aéb" is cut at byte 3 and gives "aé…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::string preview_text(const Message& message, std::size_t max_chars) {
  for (const auto& block : message.content) {
    if (const auto* t = block.get_if<llm::ContentBlock::Text>()) {
      // Blank or invalid text is passed over, which lets a later block of the same message supply
      // the preview.
      if (!platform::text::is_valid_utf8(t->text) || platform::text::trim(t->text).empty()) continue;
      return truncate(t->text, max_chars);
    }
    if (const auto* u = block.get_if<llm::ContentBlock::ToolUse>()) {
      std::string input;
      // An input that cannot be serialized leaves this string empty, and the preview still names
      // the tool.
      try {
        input = boost::json::serialize(u->input);
      } catch (const std::exception&) {
      }
      return truncate("[tool_use " + u->name + ": " + input + "]", max_chars);
    }
    if (const auto* r = block.get_if<llm::ContentBlock::ToolResult>())
      return truncate("[tool_result] " + r->content, max_chars);
  }
  return {};
}

NextTurnContext assemble_next_turn_context(const NextTurnContextInput& input) {
  const auto& messages = input.messages;
  const std::size_t n = messages.size();
  auto iteration_of = [&](std::size_t i) -> std::optional<std::uint32_t> {
    return i < input.message_iterations.size() ? input.message_iterations[i] : std::nullopt;
  };
  auto id_of = [&](std::size_t i) -> const std::optional<platform::Uuid>& {
    // The lambda returns a reference, so the value for an index past the list needs static
    // storage; a local would be gone on return.
    static const std::optional<platform::Uuid> none;
    return i < input.message_ids.size() ? input.message_ids[i] : none;
  };

  NextTurnContext out;
  out.final_summary_mode = input.final_summary_mode;
  out.final_summary = resolve_final_summary(input.pre_summary, input.user_summary, input.final_summary_mode,
                                            input.final_summary_manual);
  const bool lead_with_summary = input.include_summary && out.final_summary.has_value();

  // The current turn starts at the message before the first one a turn iteration produced.
  std::size_t k = input.message_iterations.size();
  // With iterations {none, none, none, 1, 2}, k becomes 3 and j 2. When no entry reaches 1, k
  // stays at the list's size and j is its last position. A pinned 0 does not end the search.
  for (std::size_t i = 0; i < input.message_iterations.size(); ++i) {
    if (input.message_iterations[i] && *input.message_iterations[i] >= 1) {
      k = i;
      break;
    }
  }
  // The zero case covers an empty list and a first message that already has an iteration;
  // subtracting there would wrap the unsigned value.
  const std::size_t j = k == 0 ? 0 : k - 1;

  std::optional<std::size_t> anchor;
  if (input.pre_summary_anchor_message_id) {
    for (std::size_t i = 0; i < input.message_ids.size(); ++i) {
      // An anchor id that is not in the list leaves `anchor` empty, and then no message counts as
      // covered by the summary.
      if (input.message_ids[i] == input.pre_summary_anchor_message_id) {
        anchor = i;
        break;
      }
    }
  }
  // With j = 12 and default_n = 5 the window holds messages 7 to 11. The comparison comes first so
  // that a window larger than the history starts at 0 instead of wrapping.
  const std::size_t window_start = input.default_n >= j ? 0 : j - input.default_n;

  std::vector<Verdict> verdicts(n);
  for (std::size_t i = 0; i < n; ++i) {
    Verdict& v = verdicts[i];
    // This test comes before all others, so a user override cannot remove a message of the current
    // turn.
    if (i >= j) {
      v = {true, InclusionReason::CurrentTurn};
      continue;
    }
    const auto& id = id_of(i);
    // The order of these tests is the precedence: pinned, then the user's override, then summary
    // coverage, then the window. An override can therefore bring back a message that the summary
    // covers or that lies before the window.
    if (iteration_of(i) == 0u) {
      v = {true, InclusionReason::PinnedSentinel};
    } else if (id && input.overrides && input.overrides->contains(*id)) {
      const bool include = input.overrides->at(*id);
      v = {include, include ? InclusionReason::UserOverrideInclude : InclusionReason::UserOverrideExclude};
    } else if (anchor && i <= *anchor && !input.include_pre_cut) {
      v = {false, InclusionReason::CoveredBySummary};
    } else if (i < window_start) {
      v = {false, InclusionReason::OutsideWindow};
    } else {
      v = {true, InclusionReason::DefaultWindow};
    }
  }

  // A tool call never travels without its result, nor a result without its call.
  std::unordered_map<std::string_view, std::size_t> uses, results;
  std::vector<std::vector<std::string_view>> ids_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& block : messages[i].content) {
      if (const auto* u = block.get_if<llm::ContentBlock::ToolUse>()) {
        ids_of[i].push_back(u->id);
        if (messages[i].role == Role::Assistant) uses[u->id] = i;
      } else if (const auto* r = block.get_if<llm::ContentBlock::ToolResult>()) {
        ids_of[i].push_back(r->tool_use_id);
        if (messages[i].role == Role::User) results[r->tool_use_id] = i;
      }
    }
  }
  if (!uses.empty() || !results.empty()) {
    // Can overrule any exclusion, including the user's own, and replaces its reason with
    // PairForced. It returns true only when a verdict changed, which is what keeps the passes
    // below going.
    auto force = [&](const std::unordered_map<std::string_view, std::size_t>& index, std::string_view id) {
      auto it = index.find(id);
      if (it == index.end() || verdicts[it->second].included) return false;
      verdicts[it->second] = {true, InclusionReason::PairForced};
      return true;
    };
    // A forced message may lie before the current position and hold further ids, so one pass can
    // be too few. If message 5 forces its call in message 4, a second call in 4 has its result
    // forced only in the next pass. The loop ends when nothing changes, or after four passes.
    for (int pass = 0; pass < 4; ++pass) {
      bool changed = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!verdicts[i].included) continue;
        for (auto id : ids_of[i]) {
          changed |= force(uses, id);
          changed |= force(results, id);
        }
      }
      if (!changed) break;
    }
  }

  std::uint64_t summary_bytes = 0;
  if (lead_with_summary) {
    summary_bytes = out.final_summary->size();
    // The summary message has no entry in `inclusions`, so positions in `out.messages` and in that
    // list differ.
    out.messages.push_back(Message::user(std::string(kSummaryLead) + *out.final_summary));
    out.message_iterations.push_back(std::nullopt);
  }
  out.inclusions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (verdicts[i].included) {
      out.messages.push_back(messages[i]);
      out.message_iterations.push_back(iteration_of(i));
    }
    // Excluded messages are listed too. The last member depends only on the anchor, so it is also
    // true for a covered message that was included after all.
    out.inclusions.push_back({i, id_of(i), iteration_of(i), verdicts[i].included, verdicts[i].reason,
                              messages[i].role, preview_text(messages[i], kPreviewChars),
                              anchor.has_value() && i <= *anchor});
  }

  const std::optional<std::string> system(input.system_prompt);
  // The tool list is left empty here because the tools are estimated from tool_definitions_chars
  // below.
  auto sizes = token_stats::RequestSizeBreakdown::measure(system, {}, out.messages);
  out.system_prompt_tokens = tokens_of(sizes.system_chars);
  out.messages_tokens = tokens_of(sizes.message_chars);
  out.tools_tokens = tokens_of(input.tool_definitions_chars);
  out.summary_tokens = lead_with_summary ? tokens_of(summary_bytes) : 0;
  out.leads_with_summary = lead_with_summary;
  // The summary is already part of messages_tokens, so adding summary_tokens would count it twice.
  // The sum is made in 64 bits and then capped.
  const std::uint64_t total =
      std::uint64_t{out.system_prompt_tokens} + out.tools_tokens + out.messages_tokens;
  out.estimated_tokens =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  return out;
}

}  // namespace zarvo_backend::agent::context_assembly
