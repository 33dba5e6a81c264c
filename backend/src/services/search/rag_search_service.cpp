#include "services/search/rag_search_service.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <unordered_map>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::rag_search_service {

namespace pg = platform::pg;
using error::AppError;
using models::rag::AttachableChunk;

namespace {

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object ? object->if_contains(key) : nullptr;
}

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
  if (chunk.source_kind != "entity") return true;
  const auto* row_id = member(chunk.source_ref, "row_id");
  if (!row_id || !row_id->is_string()) return false;
  auto id = platform::Uuid::parse(std::string_view(row_id->get_string()));
  if (!id) return false;
  try {
    entity_row_service::get_entity_row(pool, user_id, *id);
    return true;
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::NotFound) return false;
    throw;
  }
}

}  // namespace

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
  if (close == std::string_view::npos || close == 0) return std::string(kUntitled);
  const std::string_view label = line.substr(1, close - 1);
  if (const auto colon = label.find(':'); colon != std::string_view::npos)
    return std::string(platform::text::trim(label.substr(colon + 1)));
  const auto rest = platform::text::trim(line.substr(close + 1));
  return std::string(rest.empty() ? platform::text::trim(label) : rest);
}

std::vector<AttachableChunk> fetch_chunks_for_attach(pg::Pool& pool, const platform::Uuid& user_id,
                                                     const std::vector<platform::Uuid>& chunk_ids) {
  if (chunk_ids.empty()) return {};
  std::unordered_map<platform::Uuid, std::size_t> position;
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

}  // namespace zarvo_backend::services::rag_search_service
