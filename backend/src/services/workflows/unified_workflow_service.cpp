#include "services/workflows/unified_workflow_service.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace zarvo_backend::services::unified_workflow_service {

namespace json = boost::json;
using models::agent::AgentStep;
using models::workflow::CreateStepRequest;
using platform::Uuid;

namespace {

constexpr std::string_view kFromContext = "${input_row.from_context}";

bool names(std::string_view text, const std::optional<Uuid>& id) {
  if (!id) return false;
  auto parsed = Uuid::parse(text);
  return parsed && *parsed == *id;
}

// The row member whose value equals `text`: the longest name, the first in byte order among
// names of equal length.
std::optional<std::string> matching_member(std::string_view text, const std::optional<json::value>& row) {
  if (text.size() <= 7 || !row || !row->is_object()) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& member : row->get_object()) {
    const auto* value = member.value().if_string();
    if (!value || std::string_view(*value) != text) continue;
    std::string_view key = member.key();
    if (!best || key.size() > best->size() || (key.size() == best->size() && key < *best))
      best = std::string(key);
  }
  return best;
}

bool is_path_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

bool reads_as_local_path(std::string_view text) {
  if (text.size() <= 3 || text.starts_with("${") || text.find("://") != std::string_view::npos) return false;
  return text.starts_with("~/") || (text[0] == '/' && is_path_start(text[1]));
}

json::object generalise(std::string_view tool, json::object input, const std::optional<Uuid>& row_id,
                        const std::optional<Uuid>& type_id, const std::optional<json::value>& row) {
  for (auto& member : input) {
    const auto* text = member.value().if_string();
    if (!text) continue;
    const std::string_view value = *text;
    if (names(value, row_id)) {
      member.value() = "${input_row.id}";
    } else if (names(value, type_id)) {
      member.value() = "${input_row.entity_type_id}";
    } else if (auto name = matching_member(value, row)) {
      member.value() = "${input_row." + *name + "}";
    }
  }
  if (tool == "create_row" || tool == "update_row") {
    if (auto* data = input.if_contains("data")) *data = json::object();
  }
  if (tool == "youtube_transcript_fetcher") {
    if (auto* video = input.if_contains("video")) *video = kFromContext;
  }
  for (auto& member : input) {
    const auto* text = member.value().if_string();
    if (text && reads_as_local_path(*text)) member.value() = kFromContext;
  }
  return input;
}

// The strings of an array member of the pinned references that are not empty.
std::vector<std::string_view> pinned(const json::object& references, std::string_view key) {
  std::vector<std::string_view> out;
  const auto* array = references.if_contains(key);
  if (!array || !array->is_array()) return out;
  for (const auto& item : array->get_array())
    if (const auto* s = item.if_string(); s && !s->empty()) out.emplace_back(*s);
  return out;
}

std::string prompt_text(const AgentStep& step) {
  std::string text = step.content.value_or("");
  if (!step.pinned_references || !step.pinned_references->is_object()) return text;
  const auto& references = step.pinned_references->get_object();
  std::string mentions;
  auto mention = [&](std::string_view path, bool folder) {
    if (!mentions.empty()) mentions += ' ';
    mentions += "@file";
    mentions += path;
    if (folder) mentions += '/';
  };
  for (auto path : pinned(references, "directory_paths")) {
    while (path.ends_with('/')) path.remove_suffix(1);
    mention(path, true);
  }
  for (auto path : pinned(references, "file_paths")) mention(path, false);
  if (mentions.empty()) return text;
  return text.empty() ? mentions : text + "\n\n" + mentions;
}

}  // namespace

std::vector<CreateStepRequest> extract_step_definitions(const std::vector<AgentStep>& steps,
                                                        const std::optional<Uuid>& input_row_id,
                                                        const std::optional<Uuid>& input_entity_type_id,
                                                        const std::optional<json::value>& input_row_data) {
  std::vector<CreateStepRequest> out;
  auto add = [&](CreateStepRequest definition) {
    definition.step_order = static_cast<std::int32_t>(out.size() + 1);
    out.push_back(std::move(definition));
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.step_type == "tool_call") {
      if (i + 1 < steps.size() && steps[i + 1].step_type == "tool_result") ++i;
      if (step.tool_name == "read_tool_result") continue;
      CreateStepRequest definition;
      definition.step_type = "tool_call";
      if (step.tool_name) {
        definition.tool_name = step.tool_name;
        if (step.tool_input && step.tool_input->is_object())
          definition.tool_input = generalise(*step.tool_name, step.tool_input->get_object(), input_row_id,
                                             input_entity_type_id, input_row_data);
      }
      add(std::move(definition));
    } else if (step.step_type == "user_message") {
      auto text = prompt_text(step);
      if (text.empty()) continue;
      CreateStepRequest definition;
      definition.step_type = "user_prompt";
      definition.content = std::move(text);
      add(std::move(definition));
    }
  }
  return out;
}

}  // namespace zarvo_backend::services::unified_workflow_service
