/*
 * Answers a search by meaning: the model's JSON arguments become a search request, the search
 * service runs it, and the results are rendered as numbered text. Limits from the conversation
 * enter by two routes: read roots and requested types through the request, the scope's own types
 * as a separate argument of the search. The summary is later rebuilt by parsing the rendered text
 * line by line, so the passage header written by `render_response` and the patterns sought in
 * `summarize` must change together.
 */
#include "agent/tools/query/rag_search.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <optional>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "agent/tools/query/scope_filter.hpp"
#include "platform/text.hpp"
#include "services/search/rag_search_service.hpp"

namespace zarvo_backend::agent::tools::rag_search {

namespace json = boost::json;
using models::rag::RagSearchRequest;
using models::rag::SearchScope;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr double kThreshold = 0.4;

// The path without trailing slashes and with "." segments and doubled slashes dropped; none
// when it is not absolute or climbs with "..".
std::optional<std::string> normal_path(std::string_view path) {
  // A relative path has no place to be measured from, so it yields none instead of being joined to
  // some root.
  if (!path.starts_with('/')) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    // A ".." rejects the whole path instead of being resolved, so `inside` may compare plain
    // prefixes.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") out += "/" + std::string(segment);
    i = end;
  }
  // Segments are re-joined with one leading slash: "/a//./b/" gives "/a/b". For "/" or "/." no
  // segment is left, and the root itself is returned.
  return out.empty() ? "/" : out;
}

bool inside(const std::string& path, const std::string& root) {
  // The root needs its own case: it already ends in the slash that the test below looks for after
  // the prefix.
  if (root == "/") return true;
  // The slash after the prefix keeps siblings out: root "/docs" holds "/docs/a" but not "/docs2".
  // The index stays in range because a path equal to the root is settled first.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

std::string two_decimals(double v) {
  return fmt::format("{:.2f}", v);
}

}  // namespace

RagSearchRequest build_request(const json::object& args, const tool::AgentContextScope& scope,
                               const std::vector<std::string>& read_roots) {
  const auto* query = args.if_contains("query");
  // Only a missing or non-string query is refused here; an empty string goes on to the search.
  if (!query || !query->is_string()) throw ToolError::invalid_input("missing 'query'");
  RagSearchRequest request;
  request.query = std::string(query->get_string());
  request.top_k = 5;
  if (const auto* k = args.if_contains("k")) {
    // A signed `k` is clamped, so 0 becomes 1 and 50 becomes 20. Any value that is not an integer,
    // such as 3.0 or "3", leaves the default of 5.
    if (k->is_int64()) request.top_k = std::clamp<std::int64_t>(k->get_int64(), 1, 20);
    // Boost.JSON's parser stores a number as unsigned only when it is too large for int64, so such
    // a `k` is far above the cap.
    if (k->is_uint64()) request.top_k = 20;
  }
  request.threshold = kThreshold;
  request.parent_depth = 1;
  request.include_siblings = false;

  if (const auto* s = args.if_contains("scope"); s && s->is_array()) {
    std::vector<SearchScope> kinds;
    for (const auto& e : s->get_array()) {
      // Unknown entries are skipped, not refused. If nothing is recognised, the request's scope
      // keeps its initial state instead of becoming an empty list.
      if (!e.is_string()) continue;
      if (e.get_string() == "entities") kinds.push_back(SearchScope::Entities);
      if (e.get_string() == "files") kinds.push_back(SearchScope::Files);
    }
    if (!kinds.empty()) request.scope = std::move(kinds);
  }

  std::optional<std::vector<Uuid>> ids;
  if (const auto* t = args.if_contains("entity_type_ids"); t && t->is_array()) {
    std::vector<Uuid> parsed;
    for (const auto& e : t->get_array())
      if (e.is_string())
        if (auto id = Uuid::parse(e.get_string())) parsed.push_back(*id);
    // Strings that are not UUIDs have been dropped by now; a list that held no valid one counts as
    // not given.
    if (!parsed.empty()) ids = std::move(parsed);
  }
  // Only the model's own choice restricts by type: the scope narrows entity chunks alone (see
  // readable_entity_types), so a type-scoped conversation still reaches its files.
  if (ids) request.entity_type_ids = scope_filter::scoped_types(scope, ids);

  // Roots are normalised before the comparison, so a root given as "/docs/" still holds the folder
  // "/docs/a".
  std::vector<std::string> roots;
  for (const auto& r : read_roots)
    if (auto n = normal_path(r)) roots.push_back(*n);
  std::vector<std::string> folders;
  if (const auto* f = args.if_contains("folder_paths"); f && f->is_array())
    for (const auto& e : f->get_array())
      if (e.is_string()) folders.emplace_back(e.get_string());
  if (!folders.empty()) {
    if (!roots.empty())
      for (const auto& folder : folders) {
        const auto n = normal_path(folder);
        // One folder that has no normal form or lies under none of the roots fails the whole call;
        // the others are not searched on their own.
        if (!n || std::none_of(roots.begin(), roots.end(), [&](const auto& r) { return inside(*n, r); }))
          throw ToolError::invalid_input(
              fmt::format("folder '{}' is outside the conversation's readable folders", folder));
      }
    request.folder_paths = std::move(folders);
  } else if (!roots.empty()) {
    // With no folder named, the roots themselves become the filter, so a file search stays within
    // them.
    request.folder_paths = std::move(roots);
  }
  return request;
}

std::optional<std::vector<Uuid>> readable_entity_types(const tool::AgentContextScope& scope) {
  // Passing no requested types makes `scoped_types` return the full scope, or none when the scope
  // is empty.
  return scope_filter::scoped_types(scope, std::nullopt);
}

std::string render_response(std::string_view query, const models::rag::RagSearchResponse& response) {
  if (response.results.empty()) return fmt::format("No results found for \"{}\".", query);
  std::string out;
  if (!response.rerank_used && response.rerank_error)
    out += fmt::format(
        "(Note: the configured reranker was unavailable for this query — results are cosine-ranked only and "
        "may "
        "be noisier than usual. Reason: {}.)\n\n",
        *response.rerank_error);
  for (std::size_t i = 0; i < response.results.size(); ++i) {
    const auto& r = response.results[i];
    // The separator stands between passages only, never before the first or after the last.
    if (i > 0) out += "---\n";
    std::string source;
    if (r.breadcrumbs && !r.breadcrumbs->empty()) {
      std::string path;
      for (const auto& b : *r.breadcrumbs) path += (path.empty() ? "" : " > ") + b;
      source = fmt::format("[Source: {} — {}]", r.title, path);
    } else {
      source = fmt::format("[Source: {}]", r.title);
    }
    // With a rerank score both figures are shown, as in "(rerank 0.91, cosine 0.62)"; otherwise
    // the line ends in "(similarity 0.62)". `summarize` reads this last pair of parentheses back.
    const std::string score =
        r.rerank_score
            ? fmt::format("(rerank {}, cosine {})", two_decimals(*r.rerank_score), two_decimals(r.similarity))
            : fmt::format("(similarity {})", two_decimals(r.similarity));
    // Numbering starts at 1, and the header keeps a line to itself: "1. [Source: Guide — Setup]
    // (similarity 0.83)", with the content below it.
    out += fmt::format("{}. {} {}\n{}\n", i + 1, source, score, r.enriched_content);
  }
  return out;
}

tool::ToolDefinition RagSearchTool::definition() const {
  // The default of 5 and the maximum of 20 told to the model are applied in `build_request`;
  // change both places together.
  json::object k{
      {"type", "integer"}, {"default", 5}, {"description", "Max chunks to return (default 5, max 20)."}};
  json::object scope{{"type", "array"},
                     {"items", json::object{{"type", "string"}, {"enum", json::array{"entities", "files"}}}},
                     {"description", "Restrict to entity rows, files, or both (default: both)."}};
  json::object ids{{"type", "array"},
                   {"items", json::object{{"type", "string"}, {"format", "uuid"}}},
                   {"description", "Restrict to specific entity types (optional)."}};
  json::object folders{{"type", "array"},
                       {"items", json::object{{"type", "string"}}},
                       {"description", "Restrict file search to these folder paths (optional)."}};
  return {
      std::string(name()),
      "Semantic search over the user's entity rows and files. Returns top-K chunks with breadcrumbs and "
      "content. Use when the user's question requires retrieving stored knowledge by meaning, not by exact "
      "text match. For exact keyword lookups use fulltext_search or search_rows instead.",
      entity_support::object_schema(
          {{"query",
            json::object{{"type", "string"},
                         {"description", "Natural-language question or description of what to retrieve."}}},
           {"k", std::move(k)},
           {"scope", std::move(scope)},
           {"entity_type_ids", std::move(ids)},
           {"folder_paths", std::move(folders)}},
          {"query"})};
}

std::vector<effects::EffectSchema> RagSearchTool::effect_schema() const {
  return {
      effects::EffectSchema{effects::EffectSchema::ReadInternalState{effects::InternalSurface::RagIndex}}};
}

ToolResult RagSearchTool::call(json::value args, const ToolContext& ctx) const {
  // Built outside the try block, so that bad arguments reach the model as InvalidInput and not as
  // a failed search.
  const auto request = build_request(entity_support::args_object(args), ctx.scope, ctx.read_roots);
  models::rag::RagSearchResponse response;
  try {
    response = services::rag_search_service::search(*ctx.db, ctx.user_id, request, {}, ctx.stop,
                                                    readable_entity_types(ctx.scope));
  } catch (const std::exception& e) {
    throw ToolError::internal(fmt::format("RAG search failed — is the embedding service reachable? ({})",
                                          entity_support::display_of(e)));
  }
  return ToolResult::success(render_response(request.query, response));
}

std::string RagSearchTool::summarize(std::string_view body) const {
  // The empty answer is one short sentence already, so it serves as its own summary.
  if (body.starts_with("No results found")) return std::string(body);
  std::size_t count = 0;
  std::vector<std::string> names;
  std::optional<std::string> top;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    // The first ". " splits the passage number from the rest: in "2. [Source: Guide", the part
    // examined starts at the bracket. Lines of content without this shape are passed over.
    const auto dot = line.find(". ");
    if (dot != std::string_view::npos) {
      const std::string_view part = line.substr(dot + 2);
      constexpr std::string_view kSource = "[Source: ";
      if (part.size() > 8 && part.starts_with(kSource)) {
        ++count;
        // Every matching header is counted, but only the first three can supply a name.
        if (names.size() < 3) {
          std::string_view name = part.substr(kSource.size());
          // For a header with breadcrumbs the cut leaves the title: "Guide — Setup] (similarity
          // 0.83)" becomes "Guide".
          if (auto dash = name.find(" — "); dash != std::string_view::npos) name = name.substr(0, dash);
          while (name.ends_with(']')) name.remove_suffix(1);
          name = name.substr(0, platform::text::offset_after_chars(name, 60));
          if (!name.empty()) names.emplace_back(name);
        }
        // The score comes from the first header that has one, so "top" relies on the order in
        // which the results were rendered.
        if (!top) {
          // Searching from the right skips parentheses within the title: "[Source: Plan (draft)]
          // (similarity 0.83)" yields "similarity 0.83".
          const auto open = part.rfind('(');
          if (open != std::string_view::npos) {
            const auto close = part.find(')', open);
            if (close != std::string_view::npos) top = std::string(part.substr(open + 1, close - open - 1));
          }
        }
      }
    }
    if (end == body.size()) break;
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " | ") + n;
  return fmt::format("{} RAG chunks; top sources: [{}]{} ({} bytes total)", count, joined,
                     top ? "; top score " + *top : "", body.size());
}

}  // namespace zarvo_backend::agent::tools::rag_search
