/*
 * Turns a model's call with a path and a full text into a staging plan and hands it to the shared
 * `stage` routine, which resolves the path, checks write access and records the change. The code
 * here touches no file itself: it checks the arguments, sets the size and null byte refusals, and
 * supplies a callback that yields the new text. Missing arguments throw, while content refusals
 * travel inside the plan and come back as error results.
 */
#include "agent/tools/file_edits/write_file.hpp"

#include <boost/json/array.hpp>

#include "agent/tools/file_edits/staging.hpp"

namespace zarvo_backend::agent::tools::write_file {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kDescription =
    "Propose creating a new file or overwriting an existing one with new content. The proposal goes into the "
    "user's review queue — it does NOT write to disk immediately. Use this when the user has asked you to "
    "save "
    "notes, draft a document, or generate code into a file.\n\n"
    "Restrictions:\n"
    "- The file must be inside a directory the user has explicitly opened for writes (Settings → LLM → File "
    "access → write-allowed). Read access alone does NOT grant write access.\n"
    "- Only UTF-8 text is accepted. Binary content is rejected.\n"
    "- Maximum content size: 256 KB. For larger files, split into multiple files or use `edit_file` for "
    "surgical changes.\n"
    "- One pending change per path: if a previous proposal on the same path is still awaiting review, this "
    "call "
    "will fail.\n\n"
    "To modify part of an existing file without rewriting the whole thing, prefer `edit_file`.";

}  // namespace

tool::ToolDefinition WriteFileTool::definition() const {
  json::object properties;
  properties["path"] = string_property(
      "Absolute path to the file. Relative paths are resolved against the first allowed write root. Parent "
      "directories that don't exist will be created at apply-time.");
  properties["content"] = string_property(
      "Full new content of the file (UTF-8 text). Replaces the file's existing content entirely if the file "
      "already exists.");
  properties["intent"] = string_property(
      "REQUIRED. Why you are making this change, in one or two sentences, so the human reviewer can judge it "
      "against what was actually asked. Ground it in the user's request and quote the relevant instruction "
      "verbatim where there is one (e.g. 'User asked: \"save my meeting notes as a draft\" — creating the "
      "notes "
      "file they requested'). If no user instruction drove this change, set `self_directed: true` and "
      "explain "
      "your own reasoning.");
  properties["self_directed"] = flag_property(
      "Set true when this change is your own initiative (a cleanup, refactor, or inferred step) with no user "
      "instruction behind it. The reviewer sees this so a self-chosen change isn't mistaken for a requested "
      "one. "
      "Default false.");
  // Only `path` and `content` are mandatory; without `intent`, `parse_change_intent` stores its
  // placeholder text and the call goes on. The order of insertion doesn't matter, since
  // `sorted_schema` sorts the keys.
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"path", "content"}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> WriteFileTool::effect_schema() const {
  // The pointer must match the `path` property of the schema, as it tells where in the arguments
  // the written path is found.
  return {write_path_effect("/path")};
}

ToolResult WriteFileTool::call(json::value args, const tool::ToolContext& ctx) const {
  // A value that is not a string counts as missing too, so a numeric `path` throws here.
  auto path = string_arg(args, "path");
  if (!path) throw ToolError::invalid_input("missing 'path'");
  auto content = string_arg(args, "content");
  if (!content) throw ToolError::invalid_input("missing 'content'");

  StagingPlan plan;
  plan.kind = StagingKind::WholeFile;
  plan.operation = "write";
  plan.path_arg = std::move(*path);
  plan.intent = parse_change_intent(args);
  // The limit counts bytes, not characters: 262144 bytes pass, but 100000 characters of three
  // bytes each make 300000 and are refused. The refusal is stored, not returned, so that `stage`
  // can report a write roots failure first.
  if (content->size() > kMaxStagedBytes) {
    plan.early_refusal = ToolResult::error("Content too large: " + std::to_string(content->size()) +
                                           " bytes (max " + std::to_string(kMaxStagedBytes) +
                                           "). Split the file or use edit_file for partial changes.");
  } else if (content->find('\0') != std::string::npos) {
    plan.early_refusal = ToolResult::error("Content contains null bytes — only UTF-8 text is allowed.");
  }
  // Taken before the capture below moves `content` away, after which its size could no longer be
  // relied on.
  const auto bytes = content->size();
  // The base is ignored because the proposal replaces the whole file. The lambda owns the text and
  // copies it into each result, so calling it again gives the same answer.
  plan.compute = [text = std::move(*content), bytes](const StagingBase&) -> Computed {
    return NewText{text, {{"bytes_proposed", bytes}}};
  };
  return stage(ctx, plan);
}

}  // namespace zarvo_backend::agent::tools::write_file
