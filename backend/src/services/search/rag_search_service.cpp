/*
 * Turns a query text into ranked, readable chunks. A search embeds the query, asks the vector
 * index for the nearest chunks within the caller's own entity types, loads their rows, keeps one
 * hit per section, optionally reranks, thins near-duplicates and finally widens the survivors with
 * neighbouring text. That order matters: the diversity step takes the first hit as the best one,
 * and the widening comes last so that added text influences no score. Fetching chunks by id for
 * attachment checks the owner row by row instead. The debug entry points run the bare index search
 * and embed a single row into the store.
 */
#include "services/search/rag_search_service.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_reranker_settings_service.hpp"
#include "services/retrieval/rag_settings_service.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/retrieval/rag_write_guard.hpp"
#include "services/retrieval/reranker_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::rag_search_service {

namespace pg = platform::pg;
using error::AppError;
using models::rag::AttachableChunk;
using models::rag::RagChunkResult;
namespace rvi = rag_vector_index;

namespace {

// Null for a value that is not an object as well as for an absent key, so callers need one test.
// The pointer borrows from `v`.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Nullopt means there is no path to show, while a file chunk whose section_path is an empty array
// gives an empty list. Elements that are not strings are skipped.
std::optional<std::vector<std::string>> breadcrumbs_of(std::string_view source_kind,
                                                       const boost::json::value& source_ref) {
  if (source_kind != "file") return std::nullopt;
  const auto* path = member(source_ref, "section_path");
  if (!path || !path->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : path->get_array())
    if (element.is_string()) out.emplace_back(element.get_string());
  return out;
}

// An entity chunk is the caller's when its row is one of the caller's rows.
bool owned_by(pg::Pool& pool, const platform::Uuid& user_id, const AttachableChunk& chunk) {
  // Ownership is tested for entity chunks alone; any other kind passes for every user.
  if (chunk.source_kind != "entity") return true;
  const auto* row_id = member(chunk.source_ref, "row_id");
  // An entity chunk whose row cannot be named, because row_id is absent, not text or not a UUID,
  // counts as not owned.
  if (!row_id || !row_id->is_string()) return false;
  auto id = platform::Uuid::parse(std::string_view(row_id->get_string()));
  if (!id) return false;
  try {
    entity_row_service::get_entity_row(pool, user_id, *id);
    return true;
  } catch (const AppError& e) {
    // Only NotFound means "not the caller's". Any other failure is passed on, so that a database
    // error does not look like a chunk that was quietly left out.
    if (e.kind() == AppError::Kind::NotFound) return false;
    throw;
  }
}

constexpr std::string_view kSearchTarget = "zarvo_backend::services::rag_search_service";

// How far below a threshold a similarity computed in 32-bit floats may fall and still count as
// meeting it: a chunk identical in direction to the query scores 1 within this rounding.
constexpr double kSimilarityRounding = 1e-5;

// The view points into `v` and lives no longer than it does. An absent member, a non-string and an
// empty string all answer the same empty view.
std::string_view text_member(const boost::json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
}

// Unlike breadcrumbs_of this tests no source kind and copies nothing: the views stay valid only
// while `source_ref` lives, and a missing path equals an empty one.
std::vector<std::string_view> section_of(const boost::json::value& source_ref) {
  std::vector<std::string_view> out;
  const auto* path = member(source_ref, "section_path");
  if (!path || !path->is_array()) return out;
  for (const auto& element : path->get_array())
    if (element.is_string()) out.emplace_back(element.get_string());
  return out;
}

// A chunk's index within its field, when it is a non-negative integer.
std::optional<std::uint64_t> chunk_index_of(const boost::json::value& source_ref) {
  const auto* m = member(source_ref, "chunk_index");
  if (!m) return std::nullopt;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both forms are
  // accepted; -1 gives nullopt.
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return std::uint64_t(m->get_int64());
  return std::nullopt;
}

std::int32_t estimated_tokens(std::string_view text) {
  // Four bytes (not characters) count as one token, rounded up: 9 bytes give (9 + 3) / 4 = 3, and
  // empty text gives 0. The cap keeps the cast within 32 bits.
  return static_cast<std::int32_t>(
      std::min<std::size_t>((text.size() + 3) / 4, std::numeric_limits<std::int32_t>::max()));
}

// Hits with equal keys compete for one place in collapse_by_section. A file key looks like
// "file|/docs/a.md|Intro/Setup", so the chunks of one long section share it; an entity key names
// type, row and field, so the chunks of one long field share it. Another kind uses its whole
// source_ref, and so collapses only with an identical reference.
std::string section_key(const RawHit& hit) {
  if (hit.source_kind == "file") {
    std::string key = "file|" + std::string(text_member(hit.source_ref, "absolute_path")) + "|";
    const auto sections = section_of(hit.source_ref);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i) key += '/';
      key += sections[i];
    }
    return key;
  }
  if (hit.source_kind == "entity")
    return "entity|" + std::string(text_member(hit.source_ref, "entity_type_id")) + "|" +
           std::string(text_member(hit.source_ref, "row_id")) + "|" +
           std::string(text_member(hit.source_ref, "field_name"));
  return hit.source_kind + "|" + boost::json::serialize(hit.source_ref);
}

// Counts number characters beyond the decimal digits too, so "½" and "²" belong to a word instead
// of splitting it.
bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  // Two empty sets would otherwise divide 0 by 0, and the NaN would spoil the comparisons in
  // mmr_rerank.
  if (a.empty() && b.empty()) return 0;
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t shared = 0;
  for (const auto& w : small) shared += large.contains(w);
  // The size of the union is the sum of both sizes less what they share: two sets of 3 words with
  // 2 in common give 2 / (3 + 3 - 2) = 0.5.
  return double(shared) / double(a.size() + b.size() - shared);
}

std::vector<platform::Uuid> own_entity_types(pg::Pool& pool, const platform::Uuid& user_id) {
  std::vector<platform::Uuid> out;
  for (auto row :
       pool.exec("SELECT entity_type_id FROM custom_entity_types WHERE user_id = $1", {pg::uuid(user_id)}))
    out.push_back(row.get<platform::Uuid>(0));
  return out;
}

// The width the index holds; another one is refused as the chunk table would refuse it.
void check_width(const std::vector<float>& embedding) {
  if (embedding.size() != rvi::kDimensions)
    throw AppError(AppError::Kind::Database, "expected " + std::to_string(rvi::kDimensions) +
                                                 " dimensions, not " + std::to_string(embedding.size()));
}

// The stored rows of the index's hits, in the hits' order; a chunk deleted since is left out.
std::vector<RawHit> load_hits(pg::Pool& pool, const std::vector<rvi::Hit>& hits) {
  if (hits.empty()) return {};
  std::vector<platform::Uuid> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.chunk_id);
  std::unordered_map<platform::Uuid, RawHit> by_id;
  auto rows =
      pool.exec("SELECT id, source_kind, source_ref, content, token_count FROM rag_chunks WHERE id = ANY($1)",
                {pg::uuid_array(ids)});
  for (auto row : rows) {
    RawHit hit;
    hit.chunk_id = row.get<platform::Uuid>("id");
    hit.source_kind = row.get<std::string>("source_kind");
    hit.source_ref = platform::json::parse_value(row.get<std::string>("source_ref"));
    hit.content = row.get<std::string>("content");
    hit.token_count = row.get<std::optional<std::int32_t>>("token_count");
    by_id.emplace(hit.chunk_id, std::move(hit));
  }
  std::vector<RawHit> out;
  out.reserve(by_id.size());
  // The statement returns rows in no particular order, so the ranking is restored by walking the
  // index's hits. The similarity comes from the index as well; the table row does not hold it.
  for (const auto& h : hits) {
    auto it = by_id.find(h.chunk_id);
    if (it == by_id.end()) continue;
    it->second.similarity = h.similarity;
    out.push_back(std::move(it->second));
    // The entry has just been moved from; erasing it keeps a repeated id from yielding an emptied
    // hit.
    by_id.erase(it);
  }
  return out;
}

// Every chunk of the given files or rows, grouped by the member that names them (each member
// has an index of its own for this).
ChunkGroups fetch_chunks_by_rows(pg::Pool& pool, std::string_view kind, std::string_view key_member,
                                 const std::vector<std::string>& keys) {
  ChunkGroups groups;
  // `kind` and `key_member` become part of the statement's text, so they must stay fixed literals
  // such as enrich_results passes; the keys themselves travel as a bound parameter.
  const std::string sql = "SELECT content, source_ref FROM rag_chunks WHERE source_kind = '" +
                          std::string(kind) + "' AND source_ref->>'" + std::string(key_member) +
                          "' = ANY($1)";
  for (auto row : pool.exec(sql, {pg::text_array(keys)})) {
    ChunkLite chunk{row.get<std::string>(0), platform::json::parse_value(row.get<std::string>(1))};
    const auto* key = member(chunk.source_ref, key_member);
    if (!key || !key->is_string()) continue;
    // `key` points into the chunk, so its text is copied for the map before the chunk is moved.
    groups[std::string(key->get_string())].push_back(std::move(chunk));
  }
  return groups;
}

// Works in two passes: first the distinct files and rows are gathered, then one statement per kind
// fetches their chunks, so the number of statements does not grow with the number of results.
void enrich_results(pg::Pool& pool, std::vector<RagChunkResult>& results, std::int32_t parent_depth,
                    bool include_siblings) {
  std::vector<std::string> files, rows;
  std::unordered_set<std::string> seen_files, seen_rows;
  for (const auto& r : results) {
    if (r.source_kind == "file") {
      const auto* path = member(r.source_ref, "absolute_path");
      if (path && path->is_string() && seen_files.emplace(path->get_string()).second)
        files.emplace_back(path->get_string());
    } else if (r.source_kind == "entity") {
      const auto* row = member(r.source_ref, "row_id");
      if (row && row->is_string() && seen_rows.emplace(row->get_string()).second)
        rows.emplace_back(row->get_string());
    }
  }
  ChunkGroups file_groups, row_groups;
  // With depth 0 and no siblings nothing would be added, so the fetch is skipped; the empty groups
  // make enrich_file_chunk answer the plain content. A negative depth asks for all ancestors and
  // does fetch.
  if (!files.empty() && (parent_depth != 0 || include_siblings))
    file_groups = fetch_chunks_by_rows(pool, "file", "absolute_path", files);
  if (!rows.empty()) row_groups = fetch_chunks_by_rows(pool, "entity", "row_id", rows);
  for (auto& r : results) {
    if (r.source_kind == "entity")
      r.enriched_content = enrich_entity_chunk(r, row_groups);
    else if (r.source_kind == "file")
      r.enriched_content = enrich_file_chunk(r, file_groups, parent_depth, include_siblings);
    // Estimated from the widened text, since the count stored with the chunk would cover its own
    // content only.
    r.token_count = estimated_tokens(r.enriched_content);
  }
}

// Three endings are told apart: `used` with a model after a rerank, `error` after a failed one,
// and neither when no reranker gave an answer.
struct RerankOutcome {
  bool used = false;
  std::optional<std::string> model;
  std::optional<std::string> error;
};

RerankOutcome rerank_stage(pg::Pool& pool, std::string_view query, std::vector<RawHit>& hits,
                           const SearchLimits& limits, std::stop_token stop) {
  RerankOutcome out;
  std::vector<std::string> documents;
  documents.reserve(hits.size());
  // The documents keep the order of `hits`, because the reranker's answer refers back to them by
  // index.
  for (const auto& h : hits) documents.push_back(h.content);
  std::optional<reranker_service::Reranked> reranked;
  try {
    reranked = reranker_service::rerank_if_configured(pool, query, documents, limits.rerank_timeout, stop);
  } catch (const AppError& e) {
    // A failing reranker does not fail the search: the hits are still untouched here, so the
    // caller goes on with their order by similarity and reports the error beside the results.
    platform::log::warn(kSearchTarget, "RAG rerank failed, falling back to cosine + MMR: {}", e.display());
    out.error = e.display();
    return out;
  }
  if (!reranked) return out;
  // The logistic function brings an unbounded score between 0 and 1, the range the word overlap in
  // mmr_rerank has too: 0 becomes 0.5 and 2 about 0.88. An index outside the list is ignored.
  for (const auto& h : reranked->hits)
    if (h.index < hits.size()) hits[h.index].rerank_score = 1.0 / (1.0 + std::exp(-h.score));
  // mmr_rerank starts from the first hit, so the best one has to stand there. Equal scores keep
  // their earlier order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RawHit& a, const RawHit& b) { return a.score() > b.score(); });
  out.used = true;
  out.model = std::move(reranked->model_id);
  return out;
}

void require_query(std::string_view query) {
  if (platform::text::trim(query).empty()) throw AppError::bad_request("query must not be empty");
}

}  // namespace

// A file is titled by its last path component, "/docs/guide.md" giving "guide.md". An entity chunk
// is titled from its first line, expected to open with a bracketed label: "[Task: Alpha] x" gives
// "Alpha", "[Task] Fix login" gives "Fix login" and a bare "[Task]" gives "Task".
std::string extract_title(std::string_view source_kind, const boost::json::value& source_ref,
                          std::string_view content) {
  constexpr std::string_view kUntitled = "(untitled)";
  if (source_kind == "file") {
    const auto* path = member(source_ref, "absolute_path");
    if (!path || !path->is_string()) return std::string(kUntitled);
    std::string_view text = path->get_string();
    const auto cut = text.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
  }
  if (source_kind != "entity") return std::string(kUntitled);
  std::string_view line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto close = line.find(']');
  // A "]" in first place has to be refused too: the length `close - 1` would wrap around and take
  // in the rest of the line.
  if (close == std::string_view::npos || close == 0) return std::string(kUntitled);
  const std::string_view label = line.substr(1, close - 1);
  if (const auto colon = label.find(':'); colon != std::string_view::npos)
    return std::string(platform::text::trim(label.substr(colon + 1)));
  const auto rest = platform::text::trim(line.substr(close + 1));
  return std::string(rest.empty() ? platform::text::trim(label) : rest);
}

// Answers in the order of the requested ids. Ids without a chunk and chunks of rows that are not
// the caller's are left out without an error, so the result may be shorter than the request.
std::vector<AttachableChunk> fetch_chunks_for_attach(pg::Pool& pool, const platform::Uuid& user_id,
                                                     const std::vector<platform::Uuid>& chunk_ids) {
  if (chunk_ids.empty()) return {};
  std::unordered_map<platform::Uuid, std::size_t> position;
  // A repeated id keeps its last place and is answered once: A, B, A comes back as B, A.
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) position[chunk_ids[i]] = i;
  std::vector<std::pair<std::size_t, AttachableChunk>> found;
  try {
    auto rows = pool.exec(
        "SELECT id, source_kind, source_ref, content, token_count FROM rag_chunks WHERE id = ANY($1)",
        {pg::uuid_array(chunk_ids)});
    for (const auto& row : rows) {
      AttachableChunk chunk;
      chunk.chunk_id = row.get<platform::Uuid>("id");
      chunk.source_kind = row.get<std::string>("source_kind");
      chunk.source_ref = platform::json::parse_value(row.get<std::string>("source_ref"));
      chunk.content = row.get<std::string>("content");
      chunk.token_count = row.get<std::optional<std::int32_t>>("token_count").value_or(0);
      chunk.title = extract_title(chunk.source_kind, chunk.source_ref, chunk.content);
      chunk.breadcrumbs = breadcrumbs_of(chunk.source_kind, chunk.source_ref);
      found.emplace_back(position.at(chunk.chunk_id), std::move(chunk));
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AttachableChunk> out;
  for (auto& [at, chunk] : found)
    if (owned_by(pool, user_id, chunk)) out.push_back(std::move(chunk));
  return out;
}

std::vector<RawHit> collapse_by_section(std::vector<RawHit> hits) {
  std::vector<RawHit> kept;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& hit : hits) {
    auto [it, fresh] = at.try_emplace(section_key(hit), kept.size());
    if (fresh)
      kept.push_back(std::move(hit));
    else if (hit.score() > kept[it->second].score())
      kept[it->second] = std::move(hit);
  }
  return kept;
}

// The distinct lower-cased words that mmr_rerank compares. The root locale keeps the folding
// independent of the server's language settings.
std::unordered_set<std::string> word_set(std::string_view text) {
  auto lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());
  std::unordered_set<std::string> words;
  std::string run;
  auto end_run = [&] {
    // The length is in UTF-8 bytes: "to" is dropped, whereas a single Chinese character of three
    // bytes counts as a word.
    if (run.size() >= 3) words.insert(run);
    run.clear();
  };
  for (std::int32_t i = 0; i < lowered.length();) {
    const UChar32 c = lowered.char32At(i);
    // Steps by whole code points, so a character stored as a surrogate pair is not cut in two.
    i = lowered.moveIndex32(i, 1);
    if (!alphanumeric(c)) {
      end_run();
      continue;
    }
    icu::UnicodeString(c).toUTF8String(run);
  }
  // Text that ends inside a word has no separator to close its last run.
  end_run();
  return words;
}

// Greedy choice by maximal marginal relevance: each round takes the hit whose score, less a
// penalty for resembling what is already picked, is highest. `hits` must arrive best first and
// `top_k` must be at least 1. The result is in the order of picking, which need not be the order
// of scores.
std::vector<RawHit> mmr_rerank(std::vector<RawHit> hits, std::size_t top_k) {
  // With nothing to leave out the order stays as it is. This also covers an empty list, so hit 0
  // exists below.
  if (hits.size() <= top_k) return hits;
  std::vector<std::unordered_set<std::string>> words;
  words.reserve(hits.size());
  for (const auto& h : hits) words.push_back(word_set(h.content));
  std::vector<std::size_t> picked{0};
  std::vector<char> taken(hits.size(), 0);
  taken[0] = 1;
  while (picked.size() < top_k) {
    double best_value = -std::numeric_limits<double>::infinity();
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (taken[i]) continue;
      double redundancy = 0;
      // The closest picked hit decides, not the average: overlaps of 0.2 and 0.6 count as 0.6.
      for (std::size_t p : picked) redundancy = std::max(redundancy, jaccard(words[i], words[p]));
      const double value = kMmrRelevance * hits[i].score() - kMmrRedundancy * redundancy;
      if (value > best_value) {
        best_value = value;
        best = i;
      }
    }
    // More hits than top_k exist, so some are still untaken here; none is chosen only if no value
    // compares above minus infinity, as with NaN. Ending then avoids reading an empty optional.
    if (!best) break;
    taken[*best] = 1;
    picked.push_back(*best);
  }
  std::vector<RawHit> out;
  out.reserve(picked.size());
  for (std::size_t i : picked) out.push_back(std::move(hits[i]));
  return out;
}

// Puts the chunks of enclosing sections before the result's own text, outermost first, and those
// of neighbouring sections after it. Other chunks of the very same section are not added.
std::string enrich_file_chunk(const RagChunkResult& result, const ChunkGroups& files,
                              std::int32_t parent_depth, bool include_siblings) {
  auto group = files.find(std::string(text_member(result.source_ref, "absolute_path")));
  if (group == files.end()) return result.content;
  const auto own = section_of(result.source_ref);
  std::vector<std::pair<std::size_t, const ChunkLite*>> ancestors;
  std::vector<const ChunkLite*> siblings;
  for (const auto& chunk : group->second) {
    const auto sections = section_of(chunk.source_ref);
    // For a result in A/B/C, chunks of A/B, of A and of no section are ancestors, and a chunk of
    // A/B/D is a sibling. The size test comes first so that the comparison stays within `own`;
    // likewise a sibling needs a non-empty `own`, or `end() - 1` would lie before the start.
    if (sections.size() < own.size() && std::equal(sections.begin(), sections.end(), own.begin()))
      ancestors.emplace_back(sections.size(), &chunk);
    else if (include_siblings && !own.empty() && sections.size() == own.size() && sections != own &&
             std::equal(sections.begin(), sections.end() - 1, own.begin()))
      siblings.push_back(&chunk);
  }
  std::stable_sort(ancestors.begin(), ancestors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keeps the nearest ancestors, which the sort put last. The depth counts chunks, not levels: for
  // ancestors at depths 0, 1, 2 and 2, a parent_depth of 2 keeps both at depth 2. A negative value
  // keeps all.
  if (parent_depth >= 0 && ancestors.size() > std::size_t(parent_depth))
    ancestors.erase(ancestors.begin(), ancestors.end() - parent_depth);
  std::string out;
  constexpr std::string_view kSeparator = "\n\n---\n\n";
  for (const auto& [depth, chunk] : ancestors) {
    out += chunk->content;
    out += kSeparator;
  }
  out += result.content;
  for (const auto* chunk : siblings) {
    out += kSeparator;
    out += chunk->content;
  }
  return out;
}

// Appends other chunks of the same row, in order of field name, as far as a token budget allows.
// The result's own content is kept whole and does not count against it.
std::string enrich_entity_chunk(const RagChunkResult& result, const ChunkGroups& rows) {
  auto group = rows.find(std::string(text_member(result.source_ref, "row_id")));
  if (group == rows.end()) return result.content;
  const auto own_field = text_member(result.source_ref, "field_name");
  const auto own_index = chunk_index_of(result.source_ref);
  std::vector<const ChunkLite*> others;
  for (const auto& chunk : group->second) {
    const auto field = text_member(chunk.source_ref, "field_name");
    if (field == "__title__") continue;
    // Leaves out the result itself but keeps further chunks of its field. Two missing indexes
    // compare equal, so a chunk without an index is recognised as well.
    if (field == own_field && chunk_index_of(chunk.source_ref) == own_index) continue;
    others.push_back(&chunk);
  }
  std::stable_sort(others.begin(), others.end(), [](const ChunkLite* a, const ChunkLite* b) {
    return text_member(a->source_ref, "field_name") < text_member(b->source_ref, "field_name");
  });
  constexpr std::int64_t kBudget = 500;
  std::int64_t left = kBudget;
  std::vector<const ChunkLite*> taken;
  for (const auto* chunk : others) {
    const std::int64_t cost = std::int64_t((chunk->content.size() + 3) / 4);
    // A chunk that does not fit is passed over rather than ending the loop, as a smaller one may
    // still fit: costs of 300, 250 and 150 take the first and the third and leave 50.
    if (cost > left) continue;
    taken.push_back(chunk);
    left -= cost;
    if (left == 0) break;
  }
  if (taken.empty()) return result.content;
  std::string out = result.content + "\n\n---\nOther fields of this row:\n";
  for (const auto* chunk : taken) {
    out += '\n';
    out += chunk->content;
    out += '\n';
  }
  return out;
}

// The optional list of readable types narrows the caller's own types and can add none. A reranker
// failure is reported in the response; a failure to embed the query ends the search.
models::rag::RagSearchResponse search(
    pg::Pool& pool, const platform::Uuid& user_id, const models::rag::RagSearchRequest& request,
    const SearchLimits& limits, std::stop_token stop,
    const std::optional<std::vector<platform::Uuid>>& readable_entity_types) {
  require_query(request.query);
  // Out-of-range values are pulled in, not refused: 0 becomes 1 and 500 becomes 100.
  const std::size_t top_k = std::size_t(std::clamp<std::int64_t>(request.top_k.value_or(20), 1, 100));
  const double threshold = std::clamp(request.threshold.value_or(0.5), 0.0, 1.0);

  const auto settings = rag_reranker_settings_service::get_settings(pool);
  const bool rerank_configured =
      !settings.model.empty() &&
      ((settings.provider == "cohere_compatible" && !settings.endpoint_url.empty()) ||
       settings.provider == "fastembed");
  // A reranker gets a wider pool to reorder. The limit also bounds the answer, since later steps
  // only remove hits.
  const std::size_t limit = rerank_configured ? 100 : 50;

  const auto embedding = embedding_service::embed_text(pool, request.query, limits.embed, stop);
  check_width(embedding);

  rvi::Filter filter;
  // Without a scope the filter's kinds stay unset, which differs from a scope that is present but
  // empty: that one sets an empty list.
  if (request.scope) {
    filter.source_kinds.emplace();
    for (auto s : *request.scope)
      filter.source_kinds->push_back(s == models::rag::SearchScope::Entities ? "entity" : "file");
  }
  filter.entity_type_ids = request.entity_type_ids;
  // Folders are named as enrolments store them: "/docs/../outside" is "/outside".
  if (request.folder_paths) {
    filter.folder_prefixes.emplace();
    for (const auto& folder : *request.folder_paths)
      filter.folder_prefixes->push_back(folder.empty() ? folder : rag_folder_walk::lookup_root(folder));
  }
  std::vector<RawHit> hits = error::with_database_errors([&] {
    // The caller's own types are the starting point and the given list is intersected with them:
    // own A and B with readable B and C leaves B.
    filter.readable_entity_types = own_entity_types(pool, user_id);
    if (readable_entity_types)
      std::erase_if(*filter.readable_entity_types, [&](const platform::Uuid& id) {
        return std::find(readable_entity_types->begin(), readable_entity_types->end(), id) ==
               readable_entity_types->end();
      });
    // The tolerance is taken off here, so a threshold of 1 asks the index for at least 0.99999 and
    // an exact match survives the rounding.
    const auto found =
        rvi::index_for(pool)->search(embedding, limit, filter, threshold - kSimilarityRounding);
    return load_hits(pool, found);
  });

  models::rag::RagSearchResponse response;
  response.query = request.query;
  // Counted before the collapse and the diversity step, so it can exceed the number of results.
  response.total_considered = hits.size();
  // Collapsing before the rerank spares the reranker from scoring several chunks of one section.
  hits = collapse_by_section(std::move(hits));
  if (rerank_configured && !hits.empty()) {
    auto outcome = rerank_stage(pool, request.query, hits, limits, stop);
    response.rerank_used = outcome.used;
    response.rerank_model = std::move(outcome.model);
    response.rerank_error = std::move(outcome.error);
  }
  hits = mmr_rerank(std::move(hits), top_k);

  response.results.reserve(hits.size());
  // The title and breadcrumbs read the kind, reference and content, so they are built before those
  // are moved out of the hit.
  for (auto& h : hits) {
    RagChunkResult r;
    r.chunk_id = h.chunk_id;
    r.title = extract_title(h.source_kind, h.source_ref, h.content);
    r.breadcrumbs = breadcrumbs_of(h.source_kind, h.source_ref);
    r.source_kind = std::move(h.source_kind);
    r.source_ref = std::move(h.source_ref);
    r.similarity = h.similarity;
    r.rerank_score = h.rerank_score;
    // Starts as a copy of the plain content, so a source kind that enrich_results does not widen
    // still has text; it must be taken before the content is moved.
    r.enriched_content = h.content;
    r.content = std::move(h.content);
    response.results.push_back(std::move(r));
  }
  error::with_database_errors([&] {
    enrich_results(pool, response.results, request.parent_depth.value_or(1),
                   request.include_siblings.value_or(false));
  });
  return response;
}

// Shows what the index returns: no threshold, collapse, rerank or widening, though still
// restricted to the caller's entity types. `k` defaults to 5 and is held between 1 and 50.
std::vector<models::rag::DebugSearchHit> debug_search(pg::Pool& pool, const platform::Uuid& user_id,
                                                      std::string_view query, std::optional<std::int64_t> k,
                                                      const embedding_service::RequestLimits& limits,
                                                      std::stop_token stop) {
  require_query(query);
  const std::size_t count = k ? std::size_t(std::clamp<std::int64_t>(*k, 1, 50)) : 5;
  const auto embedding = embedding_service::embed_text(pool, query, limits, std::move(stop));
  check_width(embedding);
  const auto hits = error::with_database_errors([&] {
    rvi::Filter filter;
    filter.readable_entity_types = own_entity_types(pool, user_id);
    return load_hits(pool, rvi::index_for(pool)->search(embedding, count, filter));
  });
  std::vector<models::rag::DebugSearchHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.chunk_id, h.similarity, h.content, h.source_ref});
  return out;
}

std::string serialize_row_for_embedding(const boost::json::value& data) {
  const auto* object = data.if_object();
  if (!object) return {};
  // The sorted map makes the text independent of the order of members in the row. Its views borrow
  // from `data`. For {"b": " x ", "a": "y", "n": 3} the result is the line "a: y" followed by "b:
  // x"; numbers, nested values and blank strings are left out.
  std::map<std::string_view, std::string_view> fields;
  for (const auto& kv : *object)
    if (kv.value().is_string()) fields.emplace(kv.key(), kv.value().get_string());
  std::string out;
  for (const auto& [key, value] : fields) {
    const auto trimmed = platform::text::trim(value);
    if (trimmed.empty()) continue;
    out.append(key).append(": ").append(trimmed).append("\n");
  }
  return out;
}

// Embeds one of the caller's rows as a single chunk, unsplit, and answers its id, the text's size
// in bytes and the vector's width.
models::rag::DebugIndexResp debug_index_row(pg::Pool& pool, const platform::Uuid& user_id,
                                            const platform::Uuid& row_id,
                                            const embedding_service::RequestLimits& limits,
                                            std::stop_token stop) {
  const auto row = entity_row_service::get_entity_row(pool, user_id, row_id);
  const std::string text = serialize_row_for_embedding(row.data);
  if (platform::text::trim(text).empty())
    throw AppError::bad_request("row " + row_id.str() + " has no string-shaped fields to embed");
  // Read once and used for both the embedding and the write: the generation passed to write_store
  // has to be the one the vector was made under, or a change of settings in between would go
  // unnoticed.
  const auto settings = rag_settings_service::get_settings(pool);
  const auto embedding = embedding_service::embed_text(settings, text, limits, std::move(stop));
  // The row's type travels with it, so the chunk is found by its owner's searches.
  boost::json::object source_ref;
  source_ref["row_id"] = row_id.str();
  source_ref["entity_type_id"] = row.entity_type_id.str();
  // Written, with the model lock, only into the store the vector was made for.
  platform::Uuid chunk_id;
  const auto cover =
      rag_write_guard::write_store(pool, settings.store_generation, [&](const rag_write_guard::Write& w) {
        chunk_id = w.writer.insert({"entity", boost::json::serialize(source_ref), text, embedding,
                                    std::nullopt, std::nullopt, std::nullopt});
      });
  // Any other answer is reported as a conflict the user can retry, instead of returning an id for
  // a chunk that was not written.
  if (cover != rag_write_guard::Cover::Covered)
    throw AppError::conflict("The embedding settings changed while the row was embedded; try again.");
  return {chunk_id, text.size(), embedding.size()};
}

}  // namespace zarvo_backend::services::rag_search_service
