/*
 * Turns the data of a side task into plain strings, without I/O or shared state. One path quotes
 * the selected excerpt as Markdown and pairs it with a JSON record of the same inputs. The other
 * two shorten free text for display, an instruction into a title and the last assistant answer
 * into a summary, through one cutting helper that counts characters, not bytes.
 */
#include "agent/turns/side_task.hpp"

#include <boost/json/value.hpp>

#include "agent/tools/file_edits/staging.hpp"
#include "agent/types.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::turns {

namespace json = boost::json;
using platform::Uuid;

namespace {

constexpr std::size_t kTitleChars = 48;
constexpr std::size_t kSummaryChars = 280;
constexpr std::string_view kEllipsis = "\u2026";

// `text` cut to `n` characters, with "…" when it had more.
std::string cut_to_chars(std::string_view text, std::size_t n) {
  using agent::tools::char_count;
  using agent::tools::first_chars;
  // Text of exactly `n` characters stays whole. The ellipsis comes on top of the limit, so 49
  // characters cut to 48 give 49 with the mark.
  if (char_count(text) <= n) return std::string(text);
  return std::string(first_chars(text, n)) + std::string(kEllipsis);
}

std::string_view trim_trailing(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::pair<json::object, std::string> render_focused_selection_block(
    std::string_view selection, const std::optional<std::string>& full_message,
    const std::optional<Uuid>& parent_session_id) {
  json::object input;
  // An absent message or session is written as null, so the object has the same three keys in
  // every case.
  input["full_message"] = full_message ? json::value(*full_message) : json::value(nullptr);
  input["selection"] = selection;
  input["source_session_id"] =
      parent_session_id ? json::value(parent_session_id->str()) : json::value(nullptr);

  std::string text =
      "This side task was spawned from a text selection the user highlighted in another conversation. The "
      "highlighted excerpt:\n\n";
  std::string_view rest = selection;
  // Quotes line by line: "a\r\nb" becomes "> a\n> b\n". A final newline in the selection adds no
  // empty quoted line, and an empty selection adds none at all.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text += "> ";
    text += line;
    text += '\n';
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (full_message) {
    text += "\nFor context, the full message the excerpt came from:\n\n```\n";
    text += *full_message;
    text += "\n```\n";
  }
  // Only the length of the trimmed view is used, so shrinking the string it points into does no
  // harm.
  text.resize(trim_trailing(text).size());
  return {std::move(input), std::move(text)};
}

std::string side_task_title(std::string_view instruction) {
  std::string line(instruction);
  // Each newline becomes one space, which leaves the character count as it was before the cut. The
  // 11-character prefix is not counted in the limit.
  for (auto& c : line)
    if (c == '\n') c = ' ';
  return "Side task: " + cut_to_chars(line, kTitleChars);
}

std::string side_task_summary(const types::ConversationState& conversation) {
  for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it) {
    // The search stops at the newest assistant message even if it holds no text blocks; older
    // answers are not used instead.
    if (it->role != zarvo_llm_core::types::Role::Assistant) continue;
    std::string joined;
    for (const auto& block : it->content)
      if (const auto* text = block.get_if<zarvo_llm_core::types::ContentBlock::Text>())
        joined += text->text + " ";
    return cut_to_chars(platform::text::trim(joined), kSummaryChars);
  }
  return {};
}

}  // namespace zarvo_backend::agent::turns
