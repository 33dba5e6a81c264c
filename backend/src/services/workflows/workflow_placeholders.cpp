/*
 * Replaces `${name}` placeholders in workflow text with answers from a Resolver, a closure that
 * owns the data it answers from. The scan in substitute_str_with_resolver knows no names itself;
 * each factory recognises its own and gives none for the rest, so compose_resolvers can chain
 * them. Callers build a resolver first, then hand it over with a text, a JSON value or a list of
 * steps, and the last two come down to the same string scan. validate_step_output_refs needs no
 * resolver: it checks the raw texts for references to steps that are not earlier.
 */
#include "services/workflows/workflow_placeholders.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <exception>
#include <limits>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {

namespace bj = boost::json;

constexpr std::string_view kInputRowPrefix = "input_row.";
constexpr std::string_view kStepsPrefix = "steps[";
constexpr std::string_view kConfigPrefix = "workflow.config.";
// Includes the "${" because validate_step_output_refs searches raw text, while the three prefixes
// above are matched against the inner text that a resolver receives.
constexpr std::string_view kStepRefOpening = "${steps[";

// A 32-bit signed decimal: an optional single sign, then at least one digit and nothing else.
std::optional<std::int32_t> parse_step_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The whole text must be used up, so "3x" fails. from_chars accepts a minus sign of its own, so
  // without the last test "--5" and "+-5" would pass as numbers with two signs.
  if (ec != std::errc{} || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  std::int64_t value = negative ? -magnitude : magnitude;
  // The range is checked in 64 bits because the magnitude of the smallest value, 2147483648, does
  // not fit a signed 32-bit number before it is negated.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The replacement text of one top-level member of an object; none when `value` is no object or
// lacks the member.
std::optional<std::string> placeholder_member_text(const bj::value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(name);
  // A missing member gives none and leaves the placeholder standing, while a member that is null
  // gives an empty text and makes it vanish. The name is looked up whole, dots included.
  if (!member) return std::nullopt;
  return stringify_json_for_substitution(*member);
}

}  // namespace

std::string substitute_str_with_resolver(std::string_view text, const Resolver& resolver) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find("${", pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, start - pos));
    // Whichever comes first decides, the brace or the line end. Placeholders do not nest: in
    // "${a${b}" the first "}" closes the outer opening, and the resolver is asked for "a${b".
    std::size_t close = text.find_first_of("}\n", start + 2);
    if (close == std::string_view::npos || text[close] == '\n') {
      // No "}" on this line: the "${" is text, and what follows it is scanned again.
      out.append("${");
      // Only the two opening characters are passed over, so a placeholder further on, such as one
      // on the next line, is still found.
      pos = start + 2;
      continue;
    }
    std::string_view inner = text.substr(start + 2, close - start - 2);
    // An empty answer is still an answer and removes the placeholder; only none copies it back,
    // braces included.
    if (auto answer = resolver(inner))
      out.append(*answer);
    else
      out.append(text.substr(start, close + 1 - start));
    pos = close + 1;
  }
}

bj::value substitute_json_strings(const bj::value& value, const Resolver& resolver) {
  switch (value.kind()) {
    case bj::kind::string:
      return bj::value(bj::string_view(substitute_str_with_resolver(value.get_string(), resolver)));
    case bj::kind::array: {
      bj::array out;
      out.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) out.push_back(substitute_json_strings(element, resolver));
      return out;
    }
    case bj::kind::object: {
      bj::object out;
      out.reserve(value.get_object().size());
      for (const auto& member : value.get_object())
        out.emplace(member.key(), substitute_json_strings(member.value(), resolver));
      return out;
    }
    default:
      return value;
  }
}

std::vector<models::workflow::UnifiedWorkflowStep> substitute_steps_with_resolver(
    const std::vector<models::workflow::UnifiedWorkflowStep>& steps, const Resolver& resolver) {
  std::vector<models::workflow::UnifiedWorkflowStep> out = steps;
  for (auto& step : out) {
    // Both fields are optional, and one that is unset stays unset.
    if (step.content) step.content = substitute_str_with_resolver(*step.content, resolver);
    if (step.tool_input) step.tool_input = substitute_json_strings(*step.tool_input, resolver);
  }
  return out;
}

std::string stringify_json_for_substitution(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return {};
    case bj::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case bj::kind::string:
      return std::string(value.get_string());
    default:
      try {
        return platform::json::to_string(value);
      } catch (const std::exception&) {
        // A value that cannot be written as JSON counts as empty text, like null, so one bad value
        // does not abort the substitution.
        return {};
      }
  }
}

Resolver compose_resolvers(Resolver first, Resolver second) {
  return [first = std::move(first), second = std::move(second)](std::string_view inner) {
    // An empty text from `first` counts as an answer too and keeps `second` from being asked.
    if (auto answer = first(inner)) return answer;
    return second(inner);
  };
}

Resolver input_row_resolver(const platform::Uuid& row_id, const std::optional<platform::Uuid>& entity_type_id,
                            const std::optional<platform::Timestamp>& created_at,
                            const std::optional<platform::Timestamp>& updated_at, bj::value data) {
  auto optional_text = [](const auto& value, auto format) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return format(*value);
  };
  auto uuid_text = [](const platform::Uuid& id) { return id.str(); };
  auto time_text = [](const platform::Timestamp& t) { return format_timestamp_iso8601(t); };
  return [id = row_id.str(), type_id = optional_text(entity_type_id, uuid_text),
          created = optional_text(created_at, time_text), updated = optional_text(updated_at, time_text),
          data = std::move(data)](std::string_view inner) -> std::optional<std::string> {
    if (!inner.starts_with(kInputRowPrefix)) return std::nullopt;
    std::string_view key = inner.substr(kInputRowPrefix.size());
    if (key == "id") return id;
    // A row without an entity type ends the lookup here with none: `data` is not asked for a
    // member of the same name. The two times below behave alike.
    if (key == "entity_type_id") return type_id;
    if (key == "created_at") return created;
    if (key == "updated_at") return updated;
    return placeholder_member_text(data, key);
  };
}

Resolver step_output_resolver(StepOutputs outputs) {
  return [outputs = std::move(outputs)](std::string_view inner) -> std::optional<std::string> {
    if (!inner.starts_with(kStepsPrefix)) return std::nullopt;
    std::string_view rest = inner.substr(kStepsPrefix.size());
    // For "steps[2].output.title" the rest is "2].output.title": the bracket is at 1, the number
    // is 2 and the path is ".output.title".
    std::size_t bracket = rest.find(']');
    if (bracket == std::string_view::npos) return std::nullopt;
    auto number = parse_step_number(rest.substr(0, bracket));
    if (!number) return std::nullopt;
    std::string_view path = rest.substr(bracket + 1);
    if (!path.starts_with(".output")) return std::nullopt;
    auto found = outputs.find(*number);
    if (found == outputs.end()) return std::nullopt;
    const bj::value& output = found->second;
    // 7 is the length of ".output". A path that ends there means the whole output, one that goes
    // on without a dot, such as ".outputs", is refused, and 8 is where the member name starts.
    if (path.size() == 7) return stringify_json_for_substitution(output);
    if (path[7] != '.') return std::nullopt;
    const auto* rows = output.if_array();
    if (!rows || rows->empty()) return std::nullopt;
    return placeholder_member_text(rows->front(), path.substr(8));
  };
}

Resolver workflow_config_resolver(std::optional<bj::value> config) {
  return [config = std::move(config)](std::string_view inner) -> std::optional<std::string> {
    if (!config || !inner.starts_with(kConfigPrefix)) return std::nullopt;
    return placeholder_member_text(*config, inner.substr(kConfigPrefix.size()));
  };
}

Resolver file_resolver(std::string file_path, std::string file_name, std::string file_extension,
                       std::string file_relative_path, std::string folder_path) {
  return [file_path = std::move(file_path), file_name = std::move(file_name),
          file_extension = std::move(file_extension), file_relative_path = std::move(file_relative_path),
          folder_path = std::move(folder_path)](std::string_view inner) -> std::optional<std::string> {
    if (inner == "file_path") return file_path;
    if (inner == "file_name") return file_name;
    // An empty extension is still an answer, so the placeholder is replaced by nothing.
    if (inner == "file_extension") return file_extension;
    if (inner == "file_relative_path") return file_relative_path;
    if (inner == "folder_path") return folder_path;
    return std::nullopt;
  };
}

Resolver tag_resolver(models::workflow::TagTriggeredInput input) {
  return [input = std::move(input)](std::string_view inner) -> std::optional<std::string> {
    // file_resolver answers this name as well; if the two are composed, the one given first wins.
    if (inner == "file_path") return input.file_path;
    if (inner == "line_number") return std::to_string(input.line_number);
    if (inner == "line_text") return input.line_text;
    if (inner == "tag") return input.tag;
    return std::nullopt;
  };
}

void validate_step_output_refs(const std::vector<StepTexts>& steps) {
  for (const auto& [order, texts] : steps) {
    for (const std::string& text : texts) {
      std::size_t pos = 0;
      while (true) {
        std::size_t start = text.find(kStepRefOpening, pos);
        if (start == std::string::npos) break;
        std::size_t digits = start + kStepRefOpening.size();
        std::size_t bracket = text.find(']', digits);
        // Without a "]" in the rest of the text no later reference can be complete either, so the
        // search of this text ends.
        if (bracket == std::string::npos) break;
        auto number = parse_step_number(std::string_view(text).substr(digits, bracket - digits));
        // For step 2, "${steps[1].output}" passes while "${steps[2].output}" and
        // "${steps[3].output}" are refused. No closing brace is looked for, so an unclosed
        // "${steps[3]" is refused too.
        if (number && *number >= order)
          throw error::AppError::bad_request("step " + std::to_string(order) +
                                             ": forward reference to ${steps[" + std::to_string(*number) +
                                             "]...} (only steps before this one can be referenced)");
        pos = bracket + 1;
      }
    }
  }
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
