/*
 * Turns one find-and-replace request into a staged proposal. The tool's call reads the arguments,
 * fills a StagingPlan and hands it to stage(); the plan's compute callback gets the base text,
 * which may be a pending proposal instead of the file, and answers with the new text or a refusal.
 * Matching works either on exact bytes or on whole lines with their indentation ignored. When the
 * exact search finds nothing, the line matcher and the nearest-line search run just to word a more
 * helpful error. The helpers work on views into the caller's strings and keep no state between
 * calls.
 */
#include "agent/tools/file_edits/edit_file.hpp"

#include <algorithm>
#include <boost/json/array.hpp>

#include "agent/tools/file_edits/staging.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::edit_file {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The model plans its calls by this text, so the rules in it have to stay in step with what call()
// accepts and refuses.
constexpr std::string_view kDescription =
    "Propose an exact-string find/replace inside an existing file. The proposal goes into the user's review "
    "queue — the file is NOT modified until the user approves. Use this for surgical changes; for full "
    "rewrites "
    "use `write_file`.\n\n"
    "Matching rules:\n"
    "- `old_string` must appear verbatim in the file.\n"
    "- By default, `old_string` must match exactly once. If the file contains the same substring more than "
    "once, either pass `replace_all: true` to change every occurrence, or include enough surrounding context "
    "in "
    "`old_string` to make the match unique.\n"
    "- The match is exact: whitespace, line endings, and indentation matter.\n\n"
    "Restrictions:\n"
    "- File must already exist and be UTF-8 text.\n"
    "- File must be inside a directory the user has opened for writes.\n"
    "- One pending change per path.";

// Names the searched text in not-found errors when the base is a pending proposal: the string may
// still be in the file on disk and yet be gone from the proposal.
constexpr std::string_view kPendingPlace =
    "the current proposed content (you have an unapplied change to this file)";

// The form in which two lines are compared. The line feed has to go first because the CR sits
// before it. Trailing spaces stay, so they still count as a difference.
std::string_view normalized(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return trim_start(line);
}

// Cut at each line feed, a CR before it dropped; a final line feed opens no further line.
std::vector<std::string_view> display_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  // A text ending in a line feed leaves `from` equal to the size, so the loop ends without an
  // extra line; `a\n\nb` gives `a`, an empty line and `b`.
  while (from < text.size()) {
    auto lf = text.find('\n', from);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    auto line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = lf + 1;
  }
  return lines;
}

// Counts characters, not bytes, so that the result can be weighed against char_count of the
// anchor. The length comes from `a` alone; near the end of `b` substr returns a shorter piece,
// which compares unequal instead of reading past the end.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t n = 0, at = 0;
  while (at < a.size() && at < b.size()) {
    auto len = char_len_at(a, at);
    if (a.substr(at, len) != b.substr(at, len)) break;
    at += len;
    ++n;
  }
  return n;
}

}  // namespace

std::vector<std::size_t> indent_insensitive_match_starts(std::string_view base, std::string_view old_string) {
  auto base_lines = split_after_line_feeds(base);
  auto old_lines = split_after_line_feeds(old_string);
  const std::size_t k = old_lines.size();
  std::vector<std::size_t> starts;
  // A k of 0 must stop here: an empty window would match at once and `i += k` would not advance.
  if (k == 0 || base_lines.size() < k) return starts;
  std::vector<std::string_view> wanted;
  for (auto line : old_lines) wanted.push_back(normalized(line));
  std::size_t i = 0;
  // The subtraction cannot wrap: the loop body runs only while at least k lines remain, and i then
  // grows by k or by 1.
  while (base_lines.size() - i >= k) {
    bool match = true;
    for (std::size_t j = 0; j < k && match; ++j) match = normalized(base_lines[i + j]) == wanted[j];
    if (match) {
      starts.push_back(i);
      // Skipping the whole block keeps matches apart: five equal lines searched for two of them
      // give the starts 0 and 2.
      i += k;
    } else {
      ++i;
    }
  }
  return starts;
}

// Finds the blocks first, then rebuilds the text in one pass, copying unmatched lines with their
// own breaks. Ambiguity is settled before anything is built, so a mismatch carries just the block
// count the caller needs for its message.
std::variant<IndentReplaced, IndentMismatch> indent_insensitive_replace(std::string_view base,
                                                                        std::string_view old_string,
                                                                        std::string_view new_string,
                                                                        bool replace_all) {
  auto starts = indent_insensitive_match_starts(base, old_string);
  if (starts.empty()) return IndentMismatch{0};
  if (starts.size() > 1 && !replace_all) return IndentMismatch{starts.size()};
  if (!replace_all) starts.resize(1);
  const std::size_t k = split_after_line_feeds(old_string).size();
  // The starts are line indexes, so the base has to be cut here by the same function the matcher
  // used, or they would point at other lines.
  auto lines = split_after_line_feeds(base);
  IndentReplaced out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size();) {
    if (next < starts.size() && starts[next] == i) {
      out.text.append(new_string);
      // The matcher reported this start, so k lines from i exist. The check on the last one keeps
      // the line after the block from being glued to the replacement: `  a\nb\n` with `a` replaced
      // by `x` becomes `x\nb\n`.
      const auto last = lines[i + k - 1];
      if (last.ends_with('\n') && !new_string.ends_with('\n')) out.text += '\n';
      ++out.replaced;
      ++next;
      i += k;
    } else {
      out.text.append(lines[i]);
      ++i;
    }
  }
  return out;
}

// Scores each non-blank base line by the length of its common prefix with the anchor, the first
// non-blank line of `old_string`, both trimmed. For the anchor `timeout = 30`, the line `timeout =
// 45` shares 10 characters and starts with the key `timeout`, so it scores 1010 and is listed.
std::optional<std::string> nearest_line_hints(std::string_view base, std::string_view old_string) {
  std::string_view anchor;
  for (auto line : display_lines(old_string)) {
    auto trimmed = platform::text::trim(line);
    if (!trimmed.empty()) {
      anchor = trimmed;
      break;
    }
  }
  const std::size_t anchor_chars = char_count(anchor);
  // An anchor of one or two characters, such as a lone brace, would resemble far too many lines.
  // An entirely blank `old_string` leaves the anchor empty and ends here too.
  if (anchor_chars <= 2) return std::nullopt;
  std::string_view key;
  // The part before the first `:` or `=` serves as a key, so a line that sets the same name is
  // found even if its value differs. One-character keys are ignored as too common.
  if (auto at = anchor.find_first_of(":="); at != std::string_view::npos) {
    auto before = platform::text::trim(anchor.substr(0, at));
    if (char_count(before) >= 2) key = before;
  }
  struct Candidate {
    std::size_t score;
    std::size_t line;
    std::string_view text;
  };
  std::vector<Candidate> candidates;
  auto lines = display_lines(base);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto t = platform::text::trim(lines[i]);
    if (t.empty()) continue;
    std::size_t score = common_prefix_chars(t, anchor);
    // The bonus puts key matches ahead of plain prefix matches shorter than 1000 characters, and
    // it lifts them over the threshold, which is capped at 1000.
    if (!key.empty() && t.starts_with(key)) score += 1000;
    if (score > 0) candidates.push_back({score, i + 1, lines[i]});
  }
  // Stability matters for ties: equal scores stay in file order, so the earliest lines are the
  // ones listed.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // A third of the anchor must agree, but at least 4 characters: an anchor of 12 characters needs
  // 4, one of 60 needs 20.
  const std::size_t threshold = std::clamp<std::size_t>(anchor_chars / 3, 4, 1000);
  std::string listed;
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
    if (candidates[i].score < threshold) continue;
    listed += "  L" + std::to_string(candidates[i].line) + ": ";
    // The line is shown with its indentation, not in the trimmed form used for scoring, because
    // the model is asked to copy it exactly.
    listed += first_chars(candidates[i].text, 200);
    listed += "\n";
  }
  if (listed.empty()) return std::nullopt;
  return "\n\nClosest line(s) already in the file (your old_string matched none of them):\n" + listed +
         "Copy one of these EXACTLY as your old_string (fixing the part that differs), or use "
         "`delete_lines`/`insert_lines` by line number.";
}

// The property names must equal the keys that call() reads; a mismatch would make a correct
// request fail as a missing argument.
tool::ToolDefinition EditFileTool::definition() const {
  json::object properties;
  properties["path"] = string_property(
      "Absolute path to the file. Relative paths are resolved against the first allowed write root.");
  properties["old_string"] = string_property("Exact substring to find in the file.");
  properties["new_string"] =
      string_property("Replacement text. Pass an empty string to delete the matched substring.");
  properties["replace_all"] = flag_property(
      "When true, replace every occurrence of `old_string`. When false (default), exactly one match is "
      "required.");
  properties["ignore_indent"] = flag_property(
      "When true, match `old_string` ignoring each line's leading indentation (matched line-by-line). Use "
      "this "
      "when an exact edit fails only because the file's indentation (tabs vs spaces) differs from what you "
      "typed. The replacement is written verbatim from `new_string`, so include the indentation you want in "
      "the "
      "result. Default false.");
  properties["intent"] = string_property(
      "REQUIRED. Why you are making this edit, in one or two sentences, so the human reviewer can judge it "
      "against what was actually asked. Ground it in the user's request and quote the relevant instruction "
      "verbatim where there is one. If no user instruction drove this edit, set `self_directed: true` and "
      "explain your own reasoning.");
  properties["self_directed"] = flag_property(
      "Set true when this edit is your own initiative (a cleanup, refactor, or inferred step) with no user "
      "instruction behind it, so the reviewer isn't misled into thinking it was requested. Default false.");
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"path", "old_string", "new_string"}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> EditFileTool::effect_schema() const {
  return {write_path_effect("/path")};
}

// Missing arguments are thrown as ToolError, while refusals that depend on the text come back as
// error results. The text work sits in compute because the base is known only once stage()
// supplies it.
ToolResult EditFileTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto path = string_arg(args, "path");
  if (!path) throw ToolError::invalid_input("missing 'path'");
  auto old_string = string_arg(args, "old_string");
  if (!old_string) throw ToolError::invalid_input("missing 'old_string'");
  auto new_string = string_arg(args, "new_string");
  if (!new_string) throw ToolError::invalid_input("missing 'new_string'");
  const bool replace_all = flag_arg(args, "replace_all");
  const bool ignore_indent = flag_arg(args, "ignore_indent");

  StagingPlan plan;
  plan.kind = StagingKind::Edit;
  plan.operation = "edit";
  plan.path_arg = *path;
  plan.intent = parse_change_intent(args);
  // The searches in compute count on this refusal: with an empty `old_string` the exact search
  // would step forward by 0 and find the same position forever.
  if (old_string->empty()) plan.early_refusal = ToolResult::error("old_string cannot be empty.");
  // Captures the locals of this call by reference, so the plan must not outlive the call.
  plan.compute = [&](const StagingBase& base) -> Computed {
    const std::string_view place = base.from_pending ? kPendingPlace : "the file";
    const std::string& target = base.path;
    std::string text;
    std::size_t replaced = 0;
    if (ignore_indent) {
      auto outcome = indent_insensitive_replace(base.text, *old_string, *new_string, replace_all);
      if (auto* miss = std::get_if<IndentMismatch>(&outcome)) {
        if (miss->blocks > 1)
          return ToolResult::error(
              "old_string matches " + std::to_string(miss->blocks) + " places in " + target +
              " (ignoring indentation). Add surrounding context to make it unique, or pass "
              "replace_all=true.");
        return ToolResult::error("old_string not found in " + std::string(place) + " for " + target +
                                 " — even ignoring indentation." +
                                 nearest_line_hints(base.text, *old_string).value_or("") +
                                 "\n\nIf nothing above matches, re-read with `read_file`, or use "
                                 "`delete_lines`/`insert_lines` by line number.");
      }
      auto& done = std::get<IndentReplaced>(outcome);
      text = std::move(done.text);
      replaced = done.replaced;
    } else {
      std::vector<std::size_t> at;
      // The search resumes after the whole match, so hits do not overlap: `aa` in `aaaa` is found
      // at 0 and 2, and in `aaa` just once, which counts as unique.
      for (auto pos = base.text.find(*old_string); pos != std::string::npos;
           pos = base.text.find(*old_string, pos + old_string->size()))
        at.push_back(pos);
      if (at.empty()) {
        const std::string head = "old_string not found in " + std::string(place) + " for " + target;
        // The most specific advice comes first: a match that fails on indentation alone can be
        // retried with one flag, then come similar lines, then the general hint.
        if (!indent_insensitive_match_starts(base.text, *old_string).empty())
          return ToolResult::error(
              head +
              " as an EXACT match, but it matches if leading indentation is ignored — the "
              "file's indentation (likely tabs vs spaces) differs from what you typed.\n\n"
              "Retry with `ignore_indent: true`, or use `delete_lines`/`insert_lines` "
              "(line-number based, immune to whitespace).");
        if (auto hints = nearest_line_hints(base.text, *old_string))
          return ToolResult::error(head + "." + *hints);
        return ToolResult::error(
            head +
            ".\n\nRead the file again with `read_file` and copy-paste the exact text you "
            "want to replace, including all whitespace.\n\nFor code editing, prefer "
            "`delete_lines` + `insert_lines` — they work by line number and are immune to "
            "whitespace mismatches.");
      }
      if (at.size() > 1 && !replace_all)
        return ToolResult::error(
            "old_string matches " + std::to_string(at.size()) + " times in " + target +
            ". Either include more surrounding context to make the match unique, or pass "
            "replace_all=true to change every occurrence.");
      // Copies the stretch before each hit, then the replacement. Positions refer to the untouched
      // base, so inserted text is not searched again: `a-b-c` with `-` replaced by `+` has hits 1
      // and 3 and gives `a+b+c`.
      std::size_t from = 0;
      for (auto pos : at) {
        text.append(base.text, from, pos - from);
        text.append(*new_string);
        from = pos + old_string->size();
      }
      text.append(base.text, from);
      replaced = at.size();
    }
    // The limit applies to the finished text, so even a small edit is refused when the result as a
    // whole is too large.
    if (text.size() > kMaxStagedBytes)
      return ToolResult::error("Edited file would be " + std::to_string(text.size()) + " bytes (max " +
                               std::to_string(kMaxStagedBytes) +
                               "). Split the file before applying this edit.");
    return NewText{std::move(text), {{"matches_replaced", replaced}}};
  };
  return stage(ctx, plan);
}

}  // namespace zarvo_backend::agent::tools::edit_file
