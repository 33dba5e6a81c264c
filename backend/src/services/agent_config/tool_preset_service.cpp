/*
 * Stores a user's tool presets and expands them into concrete tool names. A write passes its
 * checks first, then runs as SQL that filters on the user's id, so another user's preset looks the
 * same as a missing one. Rows become `ToolPreset` values through `from_row`, and client errors
 * leave as `AppError`. Expansion needs no database: `resolve_preset_tools` works on a loaded
 * preset and a catalogue given by the caller, and both the summary and the lookup by id go through
 * it.
 */
#include "services/agent_config/tool_preset_service.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <set>
#include <unordered_set>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::tool_preset_service {

namespace pg = platform::pg;
using error::AppError;
using models::tool_preset::ToolPreset;

namespace {

// Shared by the single-row read, the locking read and the RETURNING clause, so all three hand
// `from_row` the same columns. `list_presets` spells out its own copy, which has to change along
// with this one.
constexpr std::string_view kPresetColumns =
    "preset_id, user_id, name, included_categories, also_include, also_exclude, mcp_servers, created_at, "
    "updated_at";
// The leading space matters: the text is glued straight onto `$6)` or `$7`, and without it the
// update would end in `$7RETURNING`.
const std::string kPresetReturning = " RETURNING " + std::string(kPresetColumns);

// None means no row matched both ids; only the callers decide whether that is an error.
std::optional<ToolPreset> find_preset(pg::Pool& pool, const platform::Uuid& user_id,
                                      const platform::Uuid& preset_id) {
  try {
    auto row = pool.exec("SELECT " + std::string(kPresetColumns) +
                             " FROM tool_presets WHERE preset_id = $1 AND user_id = $2",
                         {pg::uuid(preset_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) return std::nullopt;
    return ToolPreset::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// ["a", "b"] with the names quoted as JSON strings.
std::string quoted_name_list(const std::vector<std::string_view>& names) {
  // The separator goes before every element but the first, so no names give `[]` and one name
  // gives `["a"]`.
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += platform::json::to_string(boost::json::value(boost::json::string(names[i])));
  }
  return out + "]";
}

}  // namespace

// The members are tried in order and the first with an unknown name ends the search. With a bad
// name in both, the message speaks of `also_include` alone.
std::optional<std::string> unknown_tool_names(const boost::json::value& args,
                                              const std::set<std::string, std::less<>>& known) {
  const auto* object = args.if_object();
  if (!object) return std::nullopt;
  for (const std::string_view key : {"also_include", "also_exclude"}) {
    // A missing member or one that is not an array is passed over, as are elements that are not
    // strings; this function judges names, not the shape of the arguments.
    const auto* found = object->if_contains(key);
    if (!found || !found->is_array()) continue;
    // Holds views into `args`, not copies; they are used up in the message before the function
    // returns.
    std::vector<std::string_view> unknown;
    for (const auto& element : found->get_array())
      if (const auto* text = element.if_string(); text && !known.contains(std::string_view(*text)))
        unknown.push_back(*text);
    if (!unknown.empty())
      return "'" + std::string(key) +
             "' references tool name(s) that don't exist: " + quoted_name_list(unknown) +
             ". Call `list_agent_tools` to see valid names — or prefer `included_categories` over naming "
             "individual tools.";
  }
  return std::nullopt;
}

// The length is measured after trimming and in code points, so 80 two-byte letters (160 bytes)
// pass while 81 ASCII letters fail. Callers have to store the returned text, not the one they
// passed in.
std::string normalize_name(std::string_view name) {
  const auto trimmed = platform::text::trim(name);
  if (trimmed.empty()) throw AppError::bad_request("preset name cannot be empty");
  if (platform::text::code_points(trimmed) > kMaxPresetNameChars)
    throw AppError::bad_request("preset name too long (max " + std::to_string(kMaxPresetNameChars) +
                                " characters)");
  return std::string(trimmed);
}

void validate_categories(const std::vector<std::string>& names) {
  using models::tool_preset::TOOL_CATEGORY_NAMES;
  // Built on the first call and reused afterwards; the language makes that first initialisation
  // safe across threads.
  static const std::unordered_set<std::string_view> valid(TOOL_CATEGORY_NAMES.begin(),
                                                          TOOL_CATEGORY_NAMES.end());
  for (const auto& name : names) {
    if (valid.contains(name)) continue;
    // The list of valid names is put together only on failure. The first entry gets just an
    // opening quote and later ones a comma before it, which gives `"x", "y"`; the brackets come
    // from the message.
    std::string list;
    for (const auto category : TOOL_CATEGORY_NAMES)
      list += (list.empty() ? "\"" : ", \"") + std::string(category) + "\"";
    throw AppError::bad_request("unknown ToolCategory: '" + name + "'. Valid values: [" + list + "]");
  }
}

// 23505 is PostgreSQL's code for a unique violation. The constraint's name is not looked at, so
// any such violation in a create or an update is reported as a taken name.
AppError map_create_error(const pg::Error& e) {
  if (e.sqlstate() == "23505") return AppError::conflict("a preset with this name already exists");
  return AppError::database(e);
}

// A user without presets gets an empty list, not an error. Rows with equal `updated_at` come in no
// fixed order.
std::vector<ToolPreset> list_presets(pg::Pool& pool, const platform::Uuid& user_id) {
  try {
    auto rows = pool.exec(
        "SELECT preset_id, user_id, name, included_categories, also_include, also_exclude, mcp_servers, "
        "created_at, updated_at FROM tool_presets WHERE user_id = $1 ORDER BY updated_at DESC",
        {pg::uuid(user_id)});
    std::vector<ToolPreset> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(ToolPreset::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Both checks run before the database is touched. Names in `also_include` and `also_exclude` are
// not checked here; an included name the catalogue lacks is dropped at expansion.
ToolPreset create_preset(pg::Pool& pool, const platform::Uuid& user_id,
                         const models::tool_preset::CreateToolPresetRequest& request) {
  auto name = normalize_name(request.name);
  validate_categories(request.included_categories);
  try {
    // RETURNING brings back the id and timestamps that the database filled in, so no second read
    // is needed.
    return ToolPreset::from_row(
        pool.exec("INSERT INTO tool_presets (user_id, name, included_categories, also_include, also_exclude, "
                  "mcp_servers) VALUES ($1, $2, $3, $4, $5, $6)" +
                      kPresetReturning,
                  {pg::uuid(user_id), pg::text(name), pg::text_array(request.included_categories),
                   pg::text_array(request.also_include), pg::text_array(request.also_exclude),
                   pg::uuid_array(request.mcp_servers)})
            .one());
  } catch (const pg::Error& e) {
    throw map_create_error(e);
  }
}

// A member absent from the request keeps its stored value, while a given but empty list replaces
// the stored one. This is why each member is tested for presence and not for emptiness.
ToolPreset update_preset(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id,
                         const models::tool_preset::UpdateToolPresetRequest& request) {
  try {
    // The row is locked before the change is merged into it: two edits of one preset run one
    // after the other, and the second keeps what the first changed.
    auto tx = pool.begin();
    // FOR UPDATE holds the row until the transaction ends, so the read, the merge and the UPDATE
    // must all stay on `tx`. A read through the pool would not belong to this transaction.
    auto row = tx.exec("SELECT " + std::string(kPresetColumns) +
                           " FROM tool_presets WHERE preset_id = $1 AND user_id = $2 FOR UPDATE",
                       {pg::uuid(preset_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) throw AppError::not_found("not found");
    const auto stored = ToolPreset::from_row(*row);
    // Only a name in the request is normalised; the stored one is written back as it is.
    auto name = request.name ? normalize_name(*request.name) : stored.name;
    // These references point into `request` or `stored` without copying, so both must live until
    // the UPDATE has taken its parameters.
    const auto& categories =
        request.included_categories ? *request.included_categories : stored.included_categories;
    // The merged list is checked even when the request leaves categories out, so a plain rename
    // also needs every stored category to be valid.
    validate_categories(categories);
    const auto& include = request.also_include ? *request.also_include : stored.also_include;
    const auto& exclude = request.also_exclude ? *request.also_exclude : stored.also_exclude;
    const auto& servers = request.mcp_servers ? *request.mcp_servers : stored.mcp_servers;
    auto updated = ToolPreset::from_row(
        tx.exec("UPDATE tool_presets SET name = $1, included_categories = $2, also_include = $3, "
                "also_exclude = $4, mcp_servers = $5, updated_at = now() WHERE preset_id = $6 AND user_id "
                "= $7" +
                    kPresetReturning,
                {pg::text(name), pg::text_array(categories), pg::text_array(include), pg::text_array(exclude),
                 pg::uuid_array(servers), pg::uuid(preset_id), pg::uuid(user_id)})
            .one());
    // Sits inside the try block so that an error raised by the commit is mapped like one from the
    // UPDATE.
    tx.commit();
    return updated;
  } catch (const pg::Error& e) {
    // Renaming a preset to a name already taken ends here as the conflict, just as in
    // `create_preset`.
    throw map_create_error(e);
  }
}

// Tries the delete first and asks for the reason only when nothing was removed, so the usual case
// costs one statement.
void delete_preset(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id) {
  std::optional<pg::Row> built_in;
  try {
    // The built-in test is part of the DELETE itself, which leaves no gap between checking the
    // flag and removing the row.
    if (pool.exec("DELETE FROM tool_presets WHERE preset_id = $1 AND user_id = $2 AND is_built_in = FALSE",
                  {pg::uuid(preset_id), pg::uuid(user_id)})
            .rows_affected() == 1)
      return;
    // Serves only to choose the error: a built-in preset gives forbidden, while no row, or a row
    // whose flag is false, gives not found.
    built_in = pool.exec("SELECT is_built_in FROM tool_presets WHERE preset_id = $1 AND user_id = $2",
                         {pg::uuid(preset_id), pg::uuid(user_id)})
                   .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (built_in && built_in->get<bool>(0))
    throw AppError::forbidden("built-in Tool Presets cannot be deleted");
  throw AppError::not_found("not found");
}

// The two `also_` counts are the raw list lengths, while the resolved count comes from the
// expansion. A preset with no categories that includes one name unknown to the catalogue shows 1
// included and 0 resolved.
models::tool_preset::ToolPresetSummary summarize(const ToolPreset& preset,
                                                 const std::vector<CatalogPair>& catalog) {
  models::tool_preset::ToolPresetSummary summary;
  summary.preset_id = preset.preset_id;
  summary.name = preset.name;
  summary.included_categories = preset.included_categories;
  summary.also_include_count = preset.also_include.size();
  summary.also_exclude_count = preset.also_exclude.size();
  summary.resolved_tool_count = resolve_preset_tools(preset, catalog).size();
  summary.updated_at = preset.updated_at;
  return summary;
}

ToolPreset get_preset(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id) {
  auto preset = find_preset(pool, user_id, preset_id);
  if (!preset) throw AppError::not_found("not found");
  // The explicit move is needed because the value sits inside the optional; a plain `return
  // *preset` would copy it.
  return std::move(*preset);
}

// Take the catalogue (read, A), (list, A), (write, B) and a preset with category A, includes write
// and gone, excludes list. The categories select list and read, the includes add write and skip
// gone, and the exclude removes list, which leaves read, write.
std::vector<std::string> resolve_preset_tools(const ToolPreset& preset,
                                              const std::vector<CatalogPair>& catalog) {
  const std::unordered_set<std::string> categories(preset.included_categories.begin(),
                                                   preset.included_categories.end());
  std::unordered_set<std::string> known;
  // An ordered set, so the output is sorted and free of repeats whatever the order of the
  // catalogue or the preset's lists.
  std::set<std::string> result;
  for (const auto& [name, category] : catalog) {
    known.insert(name);
    if (categories.contains(category)) result.insert(name);
  }
  // Has to follow the catalogue loop, since `known` is complete only then.
  for (const auto& name : preset.also_include)
    if (known.contains(name)) result.insert(name);
  // Runs last so that an exclusion beats both a category and an explicit include. Erasing a name
  // that is not in the set does nothing.
  for (const auto& name : preset.also_exclude) result.erase(name);
  return {result.begin(), result.end()};
}

// None and an empty list differ: none means the user has no such preset, an empty list means the
// preset exists but selects no tool from this catalogue.
std::optional<std::vector<std::string>> resolve_preset_to_tool_names(
    pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id,
    const std::vector<CatalogPair>& catalog) {
  auto preset = find_preset(pool, user_id, preset_id);
  if (!preset) return std::nullopt;
  return resolve_preset_tools(*preset, catalog);
}

}  // namespace zarvo_backend::services::tool_preset_service
