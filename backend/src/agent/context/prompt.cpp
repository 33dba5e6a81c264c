/*
 * Assembles the system prompt from sections that depend on the user's data, the scope and the
 * available tools. build_system_prompt trims the base text, appends the tool hints to it, then
 * asks each section builder in turn and skips those that return nothing; the date section has no
 * such condition. The builders share no state and can be called alone, but their order matters to
 * the reader, because the hints speak of the schemas section as being below. Database reads happen
 * while the schema and row sections are built, and the sizes are logged at the end.
 */
#include "agent/context/prompt.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/loop/token_stats.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::agent::prompt {

namespace bj = boost::json;
namespace log = platform::log;
namespace type_service = services::entity_type_service;
namespace row_service = services::entity_row_service;
using platform::Uuid;

namespace {

constexpr std::string_view kTokens = "zarvo_backend::agent::tokens";
constexpr std::size_t kLoggedTypeBlocks = 10;

log::Field num(std::string name, std::uint64_t value) {
  return log::display(std::move(name), std::to_string(value));
}

// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  // Relies on trim returning a view into the same buffer: the leading white space is measured by
  // pointer difference and kept. For "  ab \n" the trimmed view starts at offset 2 with size 2, so
  // the first 4 bytes, "  ab", are returned.
  std::string_view trimmed = platform::text::trim(text);
  // An all-blank text leaves before the subtraction, since an empty view need not point into the
  // text.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The byte offset where the character after the first `chars` characters of UTF-8 `text`
// starts; none when the text has no more than `chars` characters.
std::optional<std::size_t> cut_after_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. In "aéb" with chars 2,
    // the bytes at 0 and 1 are counted, the one at 2 is skipped and offset 3 is returned, so no
    // character is split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return std::nullopt;
}

// The value laid out for people, or "{}" when it cannot be written.
std::string pretty_or_braces(const bj::value& value) {
  try {
    return platform::json::to_string_pretty(value);
  } catch (const std::exception&) {
    return "{}";
  }
}

// Entries of `definitions` that are not default columns; 0 when it is not an array.
std::size_t field_count(const bj::value& definitions) {
  if (!definitions.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(
      definitions.get_array().begin(), definitions.get_array().end(), [](const bj::value& field) {
        // An entry is left out only when its default_column is the boolean true; a non-object
        // entry, a missing mark or a mark of another type still counts as a field.
        const bj::object* o = field.if_object();
        const bj::value* mark = o ? o->if_contains("default_column") : nullptr;
        return !(mark && mark->is_bool() && mark->get_bool());
      }));
}

bool contains(const std::vector<Uuid>& ids, const Uuid& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Names of `names` that are in the set, in the order given, joined by `separator`.
std::string join_present(const ToolNames& tool_names, std::initializer_list<std::string_view> names,
                         std::string_view separator) {
  std::string out;
  for (std::string_view name : names) {
    if (!tool_names.contains(name)) continue;
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// The recorded blocks, largest first (ties in listing order), at most ten, as
// [("name", bytes), …].
std::string top_types_debug(std::vector<std::pair<std::string, std::size_t>> blocks) {
  // Sorting works on the by-value copy and must come before the resize, so that the ten kept are
  // the largest rather than the first listed.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (blocks.size() > kLoggedTypeBlocks) blocks.resize(kLoggedTypeBlocks);
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ", ";
    out += "(" + log::quoted(blocks[i].first) + ", " + std::to_string(blocks[i].second) + ")";
  }
  return out + "]";
}

}  // namespace

std::string build_entity_schemas_section(platform::pg::Pool& pool, const Uuid& user_id,
                                         const AgentContextScope& scope, const ToolNames& tool_names) {
  auto listing = type_service::list_entity_types(pool, user_id);
  std::vector<type_service::CustomEntityType> types;
  // Allowed types are moved out of the listing, which is not read again afterwards.
  for (auto& type : listing.data)
    if (scope.is_entity_type_allowed(type.entity_type_id)) types.push_back(std::move(type));
  if (types.empty()) return {};

  std::string out =
      "## Available Data Schemas\n\n"
      "These are the entity types (data tables) you can work with. Each line shows:\n"
      "`### <name> (<uuid>) — <row_count> rows, <field_count> fields`.\n\n";
  if (tool_names.contains("get_entity_type"))
    out +=
        "**The field definitions are NOT inlined here to save context.** Before you write to a type or need "
        "to reason about its fields, call `get_entity_type` with the UUID — it returns the full field list "
        "with types, required flags, validation rules, options, and hints. ";
  else
    out +=
        "**The field definitions are NOT inlined here to save context.** Field metadata is not available "
        "through your current tool set; work from the names and counts below and ask the user when fields "
        "matter. ";
  std::string readers = join_present(tool_names, {"query_rows", "fulltext_search", "search_rows"}, " / ");
  if (!readers.empty())
    out += fmt::format(
        "For reading, prefer {} which will tell you about relevant fields implicitly in their results.\n\n",
        readers);
  else
    out += "\n\n";

  std::vector<std::pair<std::string, std::size_t>> blocks;
  blocks.reserve(types.size());
  for (const auto& type : types) {
    // Marks where this type's block starts; the difference at the end of the loop is its size in
    // bytes, trailing blank line included.
    std::size_t start = out.size();
    out += fmt::format("### {} (`{}`) — {} rows, {} fields\n", type.name, type.entity_type_id.str(),
                       type.row_count, field_count(type.field_definitions));
    if (type.description) {
      std::string_view description = platform::text::trim(*type.description);
      if (!description.empty()) {
        // The limit counts characters after trimming: 120 characters are kept whole, while 121
        // become the first 120 and an ellipsis.
        if (auto cut = cut_after_chars(description, kDescriptionChars)) {
          out += description.substr(0, *cut);
          out += "…\n";
        } else {
          out += description;
          out += '\n';
        }
      }
    }
    if (contains(scope.output_entity_type_ids, type.entity_type_id))
      out += "**Write target** — you can create/update rows here.\n";
    out += '\n';
    blocks.emplace_back(type.name, out.size() - start);
  }

  log::emit(log::Level::Info, kTokens, "entity schemas section built",
            {num("type_count", types.size()), log::display("top_types", top_types_debug(std::move(blocks)))});
  return out;
}

std::string build_focused_rows_section(platform::pg::Pool& pool, const Uuid& user_id,
                                       const AgentContextScope& scope) {
  // An absent list and an empty one are treated alike.
  if (!scope.input_row_ids || scope.input_row_ids->empty()) return {};
  const auto& ids = *scope.input_row_ids;
  const std::size_t total = ids.size();

  std::string out = "## Focused Data\n\n";
  if (total == 1)
    out +=
        "The user is looking at the following specific data. Use this context to answer their questions:\n\n";
  else
    out += fmt::format(
        "The user is looking at a set of {} rows (e.g. the result of a filter). Use this context to answer "
        "their questions:\n\n",
        total);

  // Holds the type names already looked up in this call, so rows of one type cost one type lookup;
  // the fallback name is stored too, and a failed lookup is not repeated.
  std::map<Uuid, std::string> type_names;
  std::size_t processed = 0;
  for (const Uuid& id : ids) {
    // The budget is tested before a row is added, so the last row may overrun it: at 59,900 bytes
    // a row of 5,000 still goes in, and the loop stops at the next one. The introduction is far
    // shorter than the budget, so the first row is taken whatever its size.
    if (out.size() >= kFocusedRowsBudget) break;
    // Counted before the read, so a row that fails is also part of the number shown in the closing
    // note.
    ++processed;
    std::optional<row_service::CustomEntityRow> row;
    try {
      row = row_service::get_entity_row(pool, user_id, id);
    } catch (const std::exception&) {
      out += fmt::format("Row `{}`: not found or not accessible.\n\n", id.str());
      continue;
    }
    auto cached = type_names.find(row->entity_type_id);
    if (cached == type_names.end()) {
      std::string name;
      try {
        // Here the type id comes before the user id, the reverse of the order in get_entity_row
        // above; both are Uuid, so a swap would still compile.
        name = type_service::get_entity_type(pool, row->entity_type_id, user_id).name;
      } catch (const std::exception&) {
        name = "Unknown";
      }
      cached = type_names.emplace(row->entity_type_id, std::move(name)).first;
    }
    out += fmt::format("### {} (row `{}`)\n```json\n", cached->second, row->row_id.str());
    out += pretty_or_braces(row->data);
    out += "\n```\n";
    const bj::value& metadata = row->field_metadata;
    // Null and the empty object are skipped; other values, an empty array included, get a JSON
    // block of their own.
    if (!metadata.is_null() && !(metadata.is_object() && metadata.get_object().empty())) {
      out += "Field metadata:\n```json\n";
      out += pretty_or_braces(metadata);
      out += "\n```\n";
    }
    out += '\n';
  }
  // True only after the budget ended the loop early, for example with 40 of 200 rows processed.
  if (processed < total)
    out += fmt::format(
        "_Showing {} of {} rows (system-prompt size limit reached). The remaining rows are in scope — use "
        "query_rows to fetch them._\n",
        processed, total);
  return out;
}

std::string current_date_section(std::chrono::system_clock::time_point now) {
  // floor gives the start of the UTC day also for times before 1970, where a plain duration cast
  // would round toward zero into the next day.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("## Current Date\n\n{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<std::string> build_user_paths_section(const AgentContextScope& scope) {
  if (scope.input_files.empty() && scope.input_folders.empty()) return std::nullopt;
  // Takes its list by value, so the scope's own order is untouched. Sorting makes the same picks
  // give the same text whatever order they were made in.
  auto sorted = [](std::vector<std::string> paths) {
    std::stable_sort(paths.begin(), paths.end());
    bj::array out;
    for (auto& p : paths) out.emplace_back(std::move(p));
    return out;
  };
  // Keys in alphabetical order, as the writer lays out an object's members.
  bj::value paths = bj::object{{"files", sorted(scope.input_files)},
                               {"folders", sorted(scope.input_folders)},
                               {"mode", scope.scope_to_paths ? "scoped" : "hint"}};
  std::string json;
  try {
    json = platform::json::to_string_pretty(paths);
  } catch (const std::exception&) {
    json = platform::json::to_string(paths);
  }

  std::string out =
      "## User-Selected Paths\n\nThe user picked these paths as starting context for this conversation:\n\n"
      "```json\n";
  out += json;
  out += "\n```\n\n";
  // This text only tells the model which rule applies; the section itself enforces nothing.
  if (scope.scope_to_paths)
    out +=
        "Your filesystem tools (read_file, list_directory, grep, write_file, edit_file) are restricted to "
        "these "
        "paths only — exact match for files, recursive for folders. Calls outside this set will be rejected.";
  else
    out +=
        "These are starting points the user picked. You may read elsewhere in the user's Read Allowlist if "
        "relevant — the picks are advisory, not a fence.";
  return out;
}

std::string build_system_prompt(platform::pg::Pool& pool, const Uuid& user_id, const AgentContextScope& scope,
                                std::string_view base, const ToolNames& tool_names) {
  std::vector<std::string> sections;
  std::string head(trim_end(base));
  head += "\n\n";
  head += platform_tool_hints(tool_names);
  // Each size is taken before its string is moved into the list, because a moved-from string has
  // no specified content. An absent section is logged as 0.
  const std::size_t base_chars = head.size();
  sections.push_back(std::move(head));

  std::string schemas = build_entity_schemas_section(pool, user_id, scope, tool_names);
  const std::size_t schemas_chars = schemas.size();
  if (!schemas.empty()) sections.push_back(std::move(schemas));

  std::string rows = build_focused_rows_section(pool, user_id, scope);
  const std::size_t rows_chars = rows.size();
  if (!rows.empty()) sections.push_back(std::move(rows));

  sections.push_back(current_date_section(std::chrono::system_clock::now()));
  if (auto paths = build_user_paths_section(scope)) sections.push_back(std::move(*paths));

  std::string prompt;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) prompt += kSectionSeparator;
    prompt += sections[i];
  }
  // The fields named chars hold byte counts, so a text with many non-ASCII characters reports more
  // than it has characters.
  log::emit(log::Level::Info, kTokens, "system prompt built",
            {num("base_chars", base_chars), num("schemas_chars", schemas_chars),
             num("rows_chars", rows_chars), num("total_chars", prompt.size()),
             num("estimated_tokens", token_stats::estimate_tokens(prompt.size()))});
  return prompt;
}

std::string identity_prose() {
  return services::persona_service::identity_prose();
}

}  // namespace zarvo_backend::agent::prompt
