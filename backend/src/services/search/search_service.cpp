/*
 * Answers one query from two sources, the caller's entity rows and a walk over files, and returns
 * one page of the merged hits. execute_search starts the file walk first, scores the rows on the
 * calling thread, then waits for the walk, sorts both lists together and cuts the page. A row is
 * judged by the first text-like field of its type: a match there gives tier 1 to 3, anything else
 * tier 4. Comparisons are made in lower case, with the query lowered once before the rows are
 * scored. Paging comes last because total_count is the size of the merged list.
 */
#include "services/search/search_service.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "models/entities/orchestration_fields.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/search/file_search_service.hpp"

namespace zarvo_backend::services::search_service {

using models::orchestration::GlobalSearchResult;
using models::search::EntityResultPayload;
using models::search::MatchedFieldRole;
using models::search::SearchRequest;
using models::search::SearchResponse;
using models::search::SearchResult;
using models::search::SearchScope;
namespace bj = boost::json;

namespace {

constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;
constexpr std::size_t kSnippetBefore = 40;
constexpr std::size_t kSnippetAfter = 80;

// An empty scope list means no restriction, so both branches run.
bool runs_branch(const SearchRequest& request, SearchScope scope) {
  return request.scope.empty() ||
         std::find(request.scope.begin(), request.scope.end(), scope) != request.scope.end();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool blank(std::string_view text) {
  return platform::text::trim(text).empty();
}

// One character of `text` lower-cased by itself, appended to `out`.
void append_lowered(UChar32 c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  // The one character whose full lower case is longer than its simple one.
  if (c == 0x130) {
    // U+0130 becomes "i" plus the combining dot U+0307: two bytes in, three bytes out. Lengths can
    // therefore differ between a text and its lower case, which is why build_snippet keeps two
    // offset tables.
    out += "i\xCC\x87";
    return;
  }
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  // The macro does no bounds check; the buffer holds the longest UTF-8 form of one code point, and
  // the caller has already replaced negative values from ill-formed bytes.
  U8_APPEND_UNSAFE(buf, n, u_tolower(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// Sort keys of the hit order; a stable sort keeps the producer's order among equals.
bool hit_before(const ScoredResult& a, const ScoredResult& b) {
  // A lower tier wins outright: a tier 3 hit of weight 0 comes before a tier 4 hit of weight 9.
  // Equal keys compare false both ways, as the stable sorts require.
  if (a.tier != b.tier) return a.tier < b.tier;
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.recency > b.recency;
}

// Takes over the strings and the data of both arguments, so the score must be finished and
// anything else needed from the row copied before the call.
EntityResultPayload entity_payload(GlobalSearchResult&& row, EntityScore&& score) {
  EntityResultPayload out;
  out.row_id = row.row_id;
  out.entity_type_id = row.entity_type_id;
  out.entity_type_label = std::move(row.entity_type_name);
  out.group_name = std::move(row.group_name);
  out.title = std::move(score.title);
  out.matched_field = std::move(score.matched_field);
  out.matched_field_role = score.role;
  out.snippet = std::move(score.snippet);
  out.also_matches_in = std::move(score.also_matches_in);
  out.data = std::move(row.data);
  out.score_tier = score.tier;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

std::vector<ScoredResult> search_entities(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const SearchRequest& request) {
  // The largest value a signed 64-bit integer holds, used to ask for the rows without a page
  // limit. A limit here would drop rows before they are ranked against the files.
  constexpr auto kNoLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::vector<ScoredResult> hits;
  if (blank(request.q)) {
    auto rows = entity_row_service::search_across_entities(pool, user_id, "", request.entity_type_ids,
                                                           request.group_ids, kNoLimit, 0);
    for (auto& row : rows) {
      // Copied first, because the row is moved into the payload before the recency member of the
      // same initializer is read.
      const auto recency = row.updated_at;
      // With equal tier and weight, browsed rows are ordered among themselves by recency alone
      // once execute_search sorts.
      hits.push_back({SearchResult{empty_query_payload(std::move(row)), std::nullopt}, 4, 0, recency});
    }
    return hits;
  }
  const std::string lowered = lower_case(request.q);
  std::unordered_map<platform::Uuid, std::string> title_fields;
  const auto types = entity_type_service::list_entity_types(pool, user_id);
  // A type without a text-like field gets no entry, so its rows are scored without a title field
  // and land in tier 4.
  for (const auto& type : types.data)
    if (auto field = title_field_of(type.field_definitions))
      title_fields.emplace(type.entity_type_id, *field);
  auto rows = entity_row_service::search_across_entities(pool, user_id, request.q, request.entity_type_ids,
                                                         request.group_ids, kNoLimit, 0);
  for (auto& row : rows) {
    std::optional<std::string> title_field;
    if (auto it = title_fields.find(row.entity_type_id); it != title_fields.end()) title_field = it->second;
    auto score = score_entity_row(row, lowered, title_field);
    // Tier, weight and recency are taken before row and score are moved from on the push below.
    const std::uint8_t tier = score.tier;
    // In tier 4 a row matching in three fields outranks one matching in one. Title matches get
    // weight 0, so recency decides within tiers 1 to 3.
    const std::uint64_t weight = tier == 4 ? row.matching_fields.size() : 0;
    const auto recency = row.updated_at;
    hits.push_back({SearchResult{entity_payload(std::move(row), std::move(score)), std::nullopt}, tier,
                    weight, recency});
  }
  std::stable_sort(hits.begin(), hits.end(), hit_before);
  return hits;
}

// The file search of the request, started on its own thread; nothing runs when the scope leaves
// files out or no root is given.
file_search_service::PendingFileSearch maybe_file_branch(const SearchRequest& request, std::stop_token stop) {
  if (!runs_branch(request, SearchScope::Files) || request.roots.empty()) return {};
  file_search_service::FileSearchQuery query;
  query.query = request.q;
  query.roots = request.roots;
  query.root_filter = request.root_filter;
  query.path_prefix = request.path_prefix;
  query.cap = file_search_service::kGlobalSearchFileCap;
  query.file_names_only = request.file_names_only;
  query.stop = std::move(stop);
  return file_search_service::search_files(std::move(query));
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (!is_ascii(text)) return entity_row_service::unicode_lower(text);
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::optional<std::string> json_to_string(const bj::value& value) {
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  if (value.is_number()) return platform::json::to_string(value);
  if (value.is_string()) return std::string(value.get_string());
  return std::nullopt;
}

std::string render_title(const bj::value& data, const std::optional<std::string>& title_field) {
  const auto* object = data.if_object();
  if (object && title_field) {
    // A title field that is absent, blank, null, an array or an object falls through to the search
    // over the other members.
    if (const auto* v = object->if_contains(*title_field))
      if (auto text = json_to_string(*v); text && !blank(*text)) return *text;
  }
  if (object) {
    // The object's own order is not sorted, so the names are sorted to make the choice independent
    // of it. For {"b": "x", "a": " "} the blank "a" is passed over and the title is "x".
    std::vector<std::string_view> names;
    for (const auto& m : *object) names.push_back(m.key());
    std::sort(names.begin(), names.end());
    for (auto name : names)
      if (auto text = json_to_string(object->at(name)); text && !blank(*text)) return *text;
  }
  return "(untitled)";
}

std::optional<std::string> build_snippet(std::string_view text, std::string_view lowered_needle) {
  if (lowered_needle.empty()) return std::nullopt;
  if (is_ascii(text)) {
    // One byte per character, lower-cased in place: the offsets of the text are those of its
    // lower case, and nothing per character need be kept (a file of megabytes stays cheap).
    const auto at = lower_case(text).find(lowered_needle);
    if (at == std::string::npos) return std::nullopt;
    // A match at 100 with a needle of 5 bytes in a text of 300 gives from 60 and to 185, with an
    // ellipsis at both ends. A match at 10 starts at 0 with none in front.
    const std::size_t from = at > kSnippetBefore ? at - kSnippetBefore : 0;
    const std::size_t to = std::min(text.size(), at + lowered_needle.size() + kSnippetAfter);
    std::string out;
    if (from > 0) out += "\xE2\x80\xA6";
    out.append(text.substr(from, to - from));
    if (to < text.size()) out += "\xE2\x80\xA6";
    return out;
  }
  // The lower-cased text character by character, with where each character starts in both.
  std::string lowered;
  std::vector<std::size_t> starts;          // byte offset of character i in `text`
  std::vector<std::size_t> lowered_starts;  // byte offset of its lower case in `lowered`
  lowered.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    starts.push_back(static_cast<std::size_t>(i));
    lowered_starts.push_back(lowered.size());
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Ill-formed input yields a negative value and is counted as one character, lowered as U+FFFD;
    // the excerpt still copies the bytes of the text itself.
    append_lowered(c < 0 ? 0xFFFD : c, lowered);
  }
  const auto at = lowered.find(lowered_needle);
  if (at == std::string::npos) return std::nullopt;
  const auto end = at + lowered_needle.size();
  // Take U+0130 followed by "stanbul" and the needle "stanbul": lowered_starts is 0, 3, 4 and so
  // on, and the match lies at 3 to 10. That gives first 1 and last 8. Subtracting one from the
  // upper bound cannot underflow, as the first entry is 0.
  const std::size_t count = starts.size();
  // The first character whose lower case reaches into the occurrence, and the one after the last.
  std::size_t first =
      std::upper_bound(lowered_starts.begin(), lowered_starts.end(), at) - lowered_starts.begin() - 1;
  std::size_t last =
      std::lower_bound(lowered_starts.begin(), lowered_starts.end(), end) - lowered_starts.begin();
  // From here the positions count characters, not bytes, so a cut never falls inside a multi-byte
  // character.
  const std::size_t from = first > kSnippetBefore ? first - kSnippetBefore : 0;
  const std::size_t to = std::min(count, last + kSnippetAfter);
  const std::size_t from_byte = starts[from];
  // The table has no entry for the position after the last character, so that end is the text's
  // size.
  const std::size_t to_byte = to == count ? text.size() : starts[to];
  std::string out;
  if (from > 0) out += "\xE2\x80\xA6";
  out.append(text.substr(from_byte, to_byte - from_byte));
  if (to < count) out += "\xE2\x80\xA6";
  return out;
}

EntityScore score_entity_row(const GlobalSearchResult& row, std::string_view lowered_query,
                             const std::optional<std::string>& title_field) {
  EntityScore out;
  out.title = render_title(row.data, title_field);
  // Leaves the title field out, so it is never listed as a further match of itself.
  auto others = [&] {
    std::vector<std::string> names;
    for (const auto& name : row.matching_fields)
      if (!title_field || name != *title_field) names.push_back(name);
    return names;
  };
  if (title_field) {
    const auto* object = row.data.if_object();
    const auto* value = object ? object->if_contains(*title_field) : nullptr;
    if (auto text = value ? json_to_string(*value) : std::nullopt) {
      const auto l = lower_case(*text);
      // For the query "ann", the title "Ann" gets tier 1, "Annex" tier 2 and "Joanne" tier 3; the
      // strongest test must come first. The query has to arrive lowered and non-empty, since an
      // empty one would match any title.
      std::uint8_t tier = 0;
      if (l == lowered_query)
        tier = 1;
      else if (l.starts_with(lowered_query))
        tier = 2;
      else if (l.find(lowered_query) != std::string::npos)
        tier = 3;
      if (tier != 0) {
        out.tier = tier;
        out.matched_field = *title_field;
        out.role = MatchedFieldRole::Display;
        out.also_matches_in = others();
        return out;
      }
    }
  }
  auto candidates = others();
  out.tier = 4;
  if (candidates.empty()) return out;
  out.matched_field = candidates.front();
  out.role = MatchedFieldRole::Body;
  // The snippet stays empty when the field is an array or object, or when its text does not
  // contain the query as one piece.
  if (const auto* object = row.data.if_object())
    if (const auto* value = object->if_contains(candidates.front()))
      if (auto text = json_to_string(*value)) out.snippet = build_snippet(*text, lowered_query);
  // Moves out the names after the first, so it must follow the last use of candidates; the early
  // return above guarantees there is a first.
  out.also_matches_in.assign(std::make_move_iterator(candidates.begin() + 1),
                             std::make_move_iterator(candidates.end()));
  return out;
}

EntityResultPayload empty_query_payload(GlobalSearchResult row) {
  EntityScore score;
  score.title = render_title(row.data, std::nullopt);
  return entity_payload(std::move(row), std::move(score));
}

std::optional<std::string> title_field_of(const bj::value& field_definitions) {
  using models::orchestration::FieldType;
  for (const auto& field : models::orchestration::field_definitions_or_empty(field_definitions)) {
    // Definition order decides: a number field followed by an email and a text field yields the
    // email. The default branch leaves only the switch, and the loop goes on.
    switch (field.field_type) {
      case FieldType::Text:
      case FieldType::Email:
      case FieldType::Url:
      case FieldType::Phone:
      case FieldType::RichText:
      case FieldType::Code:
        return field.name;
      default:
        break;
    }
  }
  return std::nullopt;
}

SearchResponse execute_search(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const SearchRequest& request, std::stop_token stop) {
  SearchResponse out;
  out.query = request.q;
  // Bringing both values into range first matters for the casts to an unsigned type below, where a
  // negative offset would become huge.
  out.limit = std::clamp(request.limit.value_or(kDefaultLimit), std::int64_t{1}, kMaxLimit);
  out.offset = std::max(request.offset.value_or(0), std::int64_t{0});

  // The walk runs on its own thread while the rows are read here; an entity error leaves the
  // walk to finish unobserved.
  auto files = maybe_file_branch(request, std::move(stop));
  std::vector<ScoredResult> hits;
  if (runs_branch(request, SearchScope::Entities)) hits = search_entities(pool, user_id, request);
  auto found = files.get();
  out.files_examined = found.files_examined;
  out.files_truncated = found.truncated;
  hits.reserve(hits.size() + found.hits.size());
  for (auto& file : found.hits)
    hits.push_back(
        {SearchResult{std::nullopt, std::move(file.payload)}, file.tier, file.match_count, file.modified_at});
  // Entity hits were appended first, so on fully equal keys a row stays ahead of a file.
  std::stable_sort(hits.begin(), hits.end(), hit_before);

  out.total_count = static_cast<std::int64_t>(hits.size());
  // An offset past the end gives an empty page, not an error: with 30 hits and offset 50, first
  // and last are both 30 and total_count is still 30.
  const auto first = std::min(static_cast<std::size_t>(out.offset), hits.size());
  const auto last = std::min(first + static_cast<std::size_t>(out.limit), hits.size());
  for (auto i = first; i < last; ++i) out.results.push_back(std::move(hits[i].result));
  out.has_more = entity_row_service::page_has_more(out.offset, out.limit, out.total_count);
  return out;
}

}  // namespace zarvo_backend::services::search_service
