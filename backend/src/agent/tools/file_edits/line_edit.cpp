/*
 * Edits a text by line number and stages the result as a proposal. Both tools check their
 * arguments, then give stage() a compute callback that cuts the base text into lines, drops or
 * adds some, and joins the rest again. split_lines and join_lines form a pair: the first records
 * the break style and the final break, the second puts them back. The line vectors hold views, so
 * the base text and the inserted content must stay alive until the join has built its own string.
 */
#include "agent/tools/file_edits/line_edit.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <optional>

#include "agent/tools/file_edits/staging.hpp"

namespace zarvo_backend::agent::tools::line_edit {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kDeleteDescription =
    "Delete a range of lines from a file. Use this to remove code blocks. Read the file first with "
    "`read_file` "
    "to see line numbers.\n\n"
    "Lines are 1-based and inclusive: `start_line=15, end_line=20` removes lines 15 through 20. Set "
    "`end_line` "
    "to the same value as `start_line` to delete a single line.\n\n"
    "To replace lines: call `delete_lines` then `insert_lines` at the same position. To insert without "
    "deleting, use `insert_lines`. The proposal goes into the review queue — the file is NOT modified until "
    "the "
    "user approves.";
constexpr std::string_view kInsertDescription =
    "Insert new lines into a file at a specific position. Use this to add new code without modifying "
    "existing "
    "lines. Read the file first with `read_file` to see line numbers.\n\n"
    "The content is inserted **before** the specified line. To append to the end of the file, set `line` to "
    "one past the last line (e.g. `line=100` for a 99-line file appends after line 99).\n\n"
    "To delete lines: use `delete_lines`. To replace: `delete_lines` then `insert_lines` at the same "
    "position. "
    "The proposal goes into the review queue — the file is NOT modified until the user approves.";

// A JSON integer of 0 or more.
std::optional<std::uint64_t> line_arg(const json::value& args, std::string_view key) {
  // The empty result covers an absent key as well as a wrong type, so a negative number, a
  // fraction or a string is reported by the callers as missing. Zero passes, which lets them
  // answer it with a range message of its own.
  if (!args.is_object()) return std::nullopt;
  const auto* v = args.get_object().if_contains(key);
  if (!v) return std::nullopt;
  // Boost.JSON keeps an integer as int64 when it fits and as uint64 above that, so both kinds have
  // to be accepted.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The minimum merely informs the model; the calls check for 0 themselves.
json::object line_property(std::string_view description) {
  return {{"type", "integer"}, {"minimum", 1}, {"description", description}};
}

std::string path_arg(const json::value& args) {
  auto path = string_arg(args, "path");
  if (!path) throw ToolError::invalid_input("missing 'path'");
  return std::move(*path);
}

}  // namespace

// `a\r\nb\n` gives the lines `a` and `b`, CR LF as the break, and a final break; `a\nb` gives the
// same lines, LF, and none. An empty text gives no lines at all, while a lone line feed gives one
// empty line.
Lines split_lines(std::string_view text) {
  Lines out;
  std::size_t from = 0;
  bool first_break = true;
  while (from < text.size()) {
    auto lf = text.find('\n', from);
    // The rest after the last line feed is taken as it stands, so a CR at its end is kept as part
    // of the line.
    if (lf == std::string_view::npos) {
      out.lines.push_back(text.substr(from));
      break;
    }
    auto line = text.substr(from, lf - from);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    // Only the first break decides the style; later ones are cut the same way but do not change
    // it.
    if (first_break) out.eol = crlf ? "\r\n" : "\n";
    first_break = false;
    out.lines.push_back(line);
    from = lf + 1;
  }
  out.final_break = !text.empty() && text.back() == '\n';
  return out;
}

// Undoes split_lines for a text that uses one kind of break throughout. Without lines the result
// is empty even when a final break is asked for, so deleting each line leaves an empty text and
// not a lone break.
std::string join_lines(const std::vector<std::string_view>& lines, std::string_view eol, bool final_break) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += eol;
    text += lines[i];
  }
  if (final_break && !lines.empty()) text += eol;
  return text;
}

tool::ToolDefinition DeleteLinesTool::definition() const {
  json::object properties;
  properties["path"] = string_property("Absolute path to the file.");
  properties["start_line"] = line_property("First line to delete (1-based).");
  properties["end_line"] = line_property("Last line to delete (1-based, inclusive). Must be >= start_line.");
  properties["intent"] = string_property(
      "REQUIRED. Why you are deleting these lines, so the human reviewer can judge it against what was "
      "asked. "
      "Ground it in the user's request, quoting where there is one. If self-initiated, set `self_directed: "
      "true`.");
  properties["self_directed"] = flag_property(
      "Set true when this deletion is your own initiative with no user instruction behind it. Default "
      "false.");
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"path", "start_line", "end_line"}}};
  return {std::string(name()), std::string(kDeleteDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> DeleteLinesTool::effect_schema() const {
  return {write_path_effect("/path")};
}

// Faults visible in the arguments alone are thrown here. Whether the range fits the text is
// checked in compute, since the line count depends on the base that stage() supplies.
ToolResult DeleteLinesTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto path = path_arg(args);
  auto start = line_arg(args, "start_line");
  if (!start) throw ToolError::invalid_input("missing 'start_line'");
  auto end = line_arg(args, "end_line");
  if (!end) throw ToolError::invalid_input("missing 'end_line'");
  if (*start == 0) throw ToolError::invalid_input("'start_line' must be >= 1");
  if (*end < *start) throw ToolError::invalid_input("'end_line' must be >= 'start_line'");

  StagingPlan plan;
  plan.kind = StagingKind::Lines;
  plan.operation = "delete_lines";
  plan.path_arg = std::move(path);
  plan.intent = parse_change_intent(args);
  plan.compute = [s = *start, e = *end](const StagingBase& base) -> Computed {
    auto split = split_lines(base.text);
    const auto n = split.lines.size();
    // An `end_line` check alone would catch this too, as end is not below start, but testing start
    // first names the number that is really out of range. On an empty base n is 0, so any range is
    // refused.
    if (s > n)
      return ToolResult::error("start_line (" + std::to_string(s) + ") exceeds content length (" +
                               std::to_string(n) + " lines).");
    if (e > n)
      return ToolResult::error("end_line (" + std::to_string(e) + ") exceeds content length (" +
                               std::to_string(n) + " lines).");
    std::vector<std::string_view> kept(split.lines.begin(), split.lines.begin() + static_cast<long>(s - 1));
    kept.insert(kept.end(), split.lines.begin() + static_cast<long>(e), split.lines.end());
    return NewText{join_lines(kept, split.eol, split.final_break),
                   {{"start_line", s}, {"end_line", e}, {"lines_deleted", e - s + 1}}};
  };
  return stage(ctx, plan);
}

tool::ToolDefinition InsertLinesTool::definition() const {
  json::object properties;
  properties["path"] = string_property("Absolute path to the file.");
  properties["line"] =
      line_property("Insert before this line number (1-based). Set to file_length + 1 to append.");
  properties["content"] = string_property("New content to insert.");
  properties["intent"] = string_property(
      "REQUIRED. Why you are inserting these lines, so the human reviewer can judge it against what was "
      "asked. "
      "Ground it in the user's request, quoting where there is one. If self-initiated, set `self_directed: "
      "true`.");
  properties["self_directed"] = flag_property(
      "Set true when this insertion is your own initiative with no user instruction behind it. Default "
      "false.");
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"path", "line", "content"}}};
  return {std::string(name()), std::string(kInsertDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> InsertLinesTool::effect_schema() const {
  return {write_path_effect("/path")};
}

// Splits the content as well as the base, so that the added lines can take on the break style of
// the base.
ToolResult InsertLinesTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto path = path_arg(args);
  auto line = line_arg(args, "line");
  if (!line) throw ToolError::invalid_input("missing 'line'");
  auto content = string_arg(args, "content");
  if (!content) throw ToolError::invalid_input("missing 'content'");
  // Compute subtracts 1 from this unsigned value, so 0 has to be refused first.
  if (*line == 0) throw ToolError::invalid_input("'line' must be >= 1");

  StagingPlan plan;
  plan.kind = StagingKind::Lines;
  plan.operation = "insert_lines";
  plan.path_arg = std::move(path);
  plan.intent = parse_change_intent(args);
  // The content moves into the callback, which must own it because the inserted lines are views
  // into it.
  plan.compute = [at = *line, content = std::move(*content)](const StagingBase& base) -> Computed {
    auto split = split_lines(base.text);
    auto inserted = split_lines(content);
    // Empty content has no lines, yet the request is for an insertion, so it becomes one blank
    // line.
    if (inserted.lines.empty()) inserted.lines.emplace_back();
    // An empty base takes the inserted text's own breaks.
    if (split.lines.empty()) split = {{}, inserted.eol, inserted.final_break};
    // A number past the end is clamped and so appends: with 3 lines, 4 and 10 both give k = 3, and
    // 1 gives 0. Taking the minimum in 64 bits first keeps a huge number from reaching the cast.
    const auto k = static_cast<long>(std::min<std::uint64_t>(at - 1, split.lines.size()));
    std::vector<std::string_view> all(split.lines.begin(), split.lines.begin() + k);
    all.insert(all.end(), inserted.lines.begin(), inserted.lines.end());
    all.insert(all.end(), split.lines.begin() + k, split.lines.end());
    auto text = join_lines(all, split.eol, split.final_break);
    if (text.size() > kMaxStagedBytes)
      return ToolResult::error("Result too large: " + std::to_string(text.size()) + " bytes (max " +
                               std::to_string(kMaxStagedBytes) + ").");
    // Both values repeat the request: the line before clamping and the size of the content before
    // its breaks are changed.
    return NewText{std::move(text), {{"insert_at_line", at}, {"bytes_inserted", content.size()}}};
  };
  return stage(ctx, plan);
}

}  // namespace zarvo_backend::agent::tools::line_edit
