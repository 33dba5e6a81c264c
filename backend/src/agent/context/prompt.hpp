#pragma once
// The system prompt of a conversation or an agent run: the caller's base text (a persona's
// prompt or the identity text) with the hints for the tools the run may call, an overview of
// the user's entity types, the rows the user is looking at, today's date and the paths the
// user picked, as sections joined by a separator line.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::prompt {

using types::AgentContextScope;

// The names of the tools a prompt treats as available. Membership is exact, case-sensitive
// equality of the whole name; the order of the set never shows in a text.
using ToolNames = std::set<std::string, std::less<>>;

// Joins the sections of a system prompt; callers that append sections of their own use it too.
inline constexpr std::string_view kSectionSeparator = "\n\n---\n\n";
// The focused-rows section takes no further row once it holds this many bytes.
inline constexpr std::size_t kFocusedRowsBudget = 60'000;
// Type descriptions longer than this many characters are cut.
inline constexpr std::size_t kDescriptionChars = 120;

// The whole prompt: base text and tool hints, entity schemas, focused rows, today's date (UTC)
// and the user-selected paths, each section present under its own condition. Reads the user's
// entity types, then each focused row and the type of each new row type, one after another.
// Logs "system prompt built" with the section sizes. Throws the AppError of the type listing,
// its only failure.
std::string build_system_prompt(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                const AgentContextScope& scope, std::string_view base,
                                const ToolNames& tool_names);

// The "## Available Data Schemas" section over the user's types that the scope allows: one
// heading line per type with its row and field counts, its description cut to 120 characters
// and the write-target line, worded by the tools present. Empty when no type remains; then
// nothing is logged, else "entity schemas section built" with the ten largest type blocks.
// Throws the AppError of the type listing.
std::string build_entity_schemas_section(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                         const AgentContextScope& scope, const ToolNames& tool_names);

// The "## Focused Data" section over the scope's row ids, each row as pretty JSON with its field
// metadata, stopping once the section reached kFocusedRowsBudget bytes. Empty when the scope
// names no row. A row that cannot be read gets a "not found" line and a type that cannot be read
// the name "Unknown"; it never fails.
std::string build_focused_rows_section(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const AgentContextScope& scope);

// "## Current Date" with the UTC date of `now` as YYYY-MM-DD.
std::string current_date_section(std::chrono::system_clock::time_point now);

// The section naming the files and folders the user picked and whether they bound the file
// tools; none when nothing was picked.
std::optional<std::string> build_user_paths_section(const AgentContextScope& scope);

// The identity text: who the agent is and how it works, the base text when no persona gives
// one. Always the same text; it does not end with a line feed.
std::string identity_prose();

// The available-tool set: the allow-list when given (names kept whether or not a tool bears
// them), else every tool of a newly built default registry; `rag_search` when the local-only
// tools are offered; and always the handle and checklist tools.
ToolNames available_tool_names(const std::optional<std::vector<std::string>>& allow_list, bool local_only);

// The usage hints for the tools of `tool_names`: up to fifteen Markdown blocks in a fixed order,
// two of them always present, each ending with a blank line.
std::string platform_tool_hints(const ToolNames& tool_names);

}  // namespace zarvo_backend::agent::prompt
