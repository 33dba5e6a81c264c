/*
 * Searches row data for a term across a list of entity types and reports the hits with the type
 * each came from. The call works out the limit and the list of types, either the one requested or
 * those the scope names, and leaves the matching to the row service. The service hands back one
 * page of hits and, separately, the total count. A second path condenses such a result to one line
 * by reading the JSON keys the call wrote, so the two must agree on those key names.
 */
#include "agent/tools/query/fulltext_search.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::agent::tools::fulltext_search {

namespace json = boost::json;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using namespace entity_support;

namespace {

// Both numbers are repeated in the texts and the schema of definition, which have to follow any
// change here.
constexpr std::uint64_t kDefaultMatches = 20;
constexpr std::uint64_t kMaxMatches = 50;

// The limit: a non-negative integer capped at 50; anything else 20.
std::uint64_t match_limit(const json::object& args) {
  const auto* v = args.if_contains("limit");
  if (!v) return kDefaultMatches;
  // Boost.JSON's parser uses uint64 only for integers too large for int64, so a parsed limit that
  // lands here is cut to 50.
  if (v->is_uint64()) return std::min<std::uint64_t>(v->get_uint64(), kMaxMatches);
  // The sign is tested before the cast: -1 cast to unsigned would be a huge number and give 50
  // instead of the default. So 30 gives 30, 200 gives 50, 0 gives 0, and -1 or 7.5 gives 20.
  if (v->is_int64() && v->get_int64() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(v->get_int64()), kMaxMatches);
  return kDefaultMatches;
}

}  // namespace

tool::ToolDefinition FulltextSearchTool::definition() const {
  json::object query{{"type", "string"},
                     {"description", "The search term (case-insensitive, matches anywhere in any field)"}};
  return {
      std::string(name()),
      "Search across ALL fields of one or more entity types for a keyword or phrase. Unlike search_rows "
      "(single field) or query_rows (needs exact field name), this searches the entire row data. "
      "Case-insensitive. Use this when you don't know which field — or which type — contains the "
      "information. When `entity_type_id` is provided, searches just that type. When omitted, searches "
      "across every entity type currently in scope (all of the user's types in freeform mode). Each match "
      "includes its `entity_type_id` and `entity_type_name` so you know where the row lives. Example: "
      "'dance' matches rows where ANY field contains 'dance'.",
      object_schema({{"entity_type_id",
                      uuid_property("Optional. The entity type to search in. Omit to search across every "
                                    "entity type in scope — preferred when you don't know which type holds "
                                    "the data.")},
                     {"query", std::move(query)},
                     {"limit", integer_property("Max results (default 20, max 50)", 20)}},
                    {"query"})};
}

std::vector<effects::EffectSchema> FulltextSearchTool::effect_schema() const {
  return {read_type_effect("")};
}

ToolResult FulltextSearchTool::call(json::value args, const ToolContext& ctx) const {
  const auto& given = args_object(args);
  const auto* query = given.if_contains("query");
  if (!query || !query->is_string()) throw ToolError::invalid_input("missing 'query'");
  // Never fails: an unusable limit falls back to the default and does not reject the call.
  const std::uint64_t limit = match_limit(given);

  std::vector<Uuid> types;
  const auto* id_value = given.if_contains("entity_type_id");
  // An explicit null counts as omitted, so the search then covers the scope and parse_uuid is not
  // reached.
  if (!id_value || id_value->is_null()) {
    // Inputs come first, then the outputs not yet listed: inputs A, B and outputs B, C give A, B,
    // C. If the scope names no types the list stays empty and is passed on that way.
    types = ctx.scope.input_entity_type_ids;
    for (const auto& id : ctx.scope.output_entity_type_ids)
      if (std::find(types.begin(), types.end(), id) == types.end()) types.push_back(id);
  } else {
    const Uuid id = tool::parse_uuid(args, "entity_type_id");
    // A type the caller names must pass both checks; the list built above comes from the scope
    // itself and needs no scope test.
    require_type_in_scope(ctx.scope, id);
    tool::validate_entity_type_exists(ctx, id);
    types = {id};
  }

  // The service writes the total through the pointer. It counts the matches before paging, so it
  // can be larger than the number of hits returned.
  std::int64_t total = 0;
  std::vector<models::orchestration::GlobalSearchResult> hits;
  try {
    hits = services::entity_row_service::search_across_entities(*ctx.db, ctx.user_id, query->get_string(),
                                                                types, std::nullopt, limit, 0, &total);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  json::array matches;
  // The loop takes the hits by non-const reference so that each row's data can be moved into the
  // answer; the hits are not used again afterwards.
  for (auto& hit : hits) {
    json::array fields;
    for (auto& f : hit.matching_fields) fields.emplace_back(f);
    matches.push_back(json::object{{"data", std::move(hit.data)},
                                   {"entity_type_id", hit.entity_type_id.str()},
                                   {"entity_type_name", hit.entity_type_name},
                                   {"matching_fields", std::move(fields)},
                                   {"row_id", hit.row_id.str()}});
  }
  // Counted before matches is moved into the object below, after which its size would no longer
  // tell the number of hits.
  const auto returned = matches.size();
  return ToolResult::success(pretty_json(json::object{{"matches", std::move(matches)},
                                                      {"query", query->get_string()},
                                                      {"returned", returned},
                                                      {"total_matches", total}}));
}

// Works from the result text alone and tolerates gaps: each missing or mistyped member has a
// fallback, and text that is not a JSON object gives a line with just the byte count.
std::string FulltextSearchTool::summarize(std::string_view body) const {
  json::value parsed;
  try {
    parsed = platform::json::parse_value(body);
  } catch (const std::exception&) {
    return fmt::format("(fulltext_search result — {} bytes; couldn't parse for summary)", body.size());
  }
  const auto* o = parsed.if_object();
  if (!o) return fmt::format("(fulltext_search result — {} bytes; couldn't parse for summary)", body.size());
  std::string query = "(?)";
  if (const auto* q = o->if_contains("query"); q && q->is_string()) query = std::string(q->get_string());
  std::uint64_t returned = 0;
  // Both integer kinds are tested here and for the total, because the parser stores ordinary
  // counts as int64 and only very large ones as uint64. A negative count is ignored.
  if (const auto* r = o->if_contains("returned"); r && r->is_uint64()) returned = r->get_uint64();
  if (const auto* r = o->if_contains("returned"); r && r->is_int64() && r->get_int64() >= 0)
    returned = static_cast<std::uint64_t>(r->get_int64());
  // Starting from returned makes a body without a total read as "5/5" and not "5/0".
  std::uint64_t total = returned;
  if (const auto* t = o->if_contains("total_matches"); t && t->is_uint64()) total = t->get_uint64();
  if (const auto* t = o->if_contains("total_matches"); t && t->is_int64() && t->get_int64() >= 0)
    total = static_cast<std::uint64_t>(t->get_int64());
  // Each type name is listed once, in the order of its first match: hits from Contacts, Orders,
  // Contacts give "Contacts, Orders". Entries without a string name are passed over.
  std::vector<std::string> names;
  if (const auto* m = o->if_contains("matches"); m && m->is_array())
    for (const auto& e : m->get_array())
      if (const auto* eo = e.if_object())
        if (const auto* n = eo->if_contains("entity_type_name"); n && n->is_string()) {
          const std::string name(n->get_string());
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
  std::string joined;
  // The separator goes before every name but the first, which is recognised by joined still being
  // empty.
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return fmt::format("{}/{} matches for {} across types: [{}] ({} bytes total)", returned, total,
                     platform::log::quoted(query), joined, body.size());
}

}  // namespace zarvo_backend::agent::tools::fulltext_search
