#include "services/retrieval/rag_metrics_service.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::rag_metrics_service {

namespace pg = platform::pg;

ZARVO_JSON_RECORD_IMPL(RagEntityTypeMetric)
ZARVO_JSON_RECORD_IMPL(RagDocumentMetric)
ZARVO_JSON_RECORD_IMPL(RagMetricsResponse)

namespace {

// One value of a statement, or `fallback` when it fails or answers no row.
template <class Fn>
auto absorbed(Fn&& fn, decltype(fn()) fallback) {
  try {
    return fn();
  } catch (const pg::Error&) {
    return fallback;
  }
}

std::int64_t single(pg::Pool& pool, const char* sql) {
  return absorbed([&] { return pool.exec(sql).one().get<std::int64_t>(0); }, std::int64_t{0});
}

}  // namespace

RagMetricsResponse get_rag_metrics(pg::Pool& pool, const platform::Uuid& user_id) {
  RagMetricsResponse out;
  out.available = absorbed(
      [&] {
        return pool
            .exec(
                "SELECT EXISTS(SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND "
                "table_name = 'rag_chunks')")
            .one()
            .get<bool>(0);
      },
      false);
  if (!out.available) return out;
  absorbed(
      [&] {
        const auto row = pool.exec(
                                 "SELECT COUNT(*)::bigint, COALESCE(SUM(token_count), 0)::bigint, "
                                 "COALESCE(SUM(octet_length(content)), 0)::bigint FROM rag_chunks")
                             .one();
        out.total_chunks = row.get<std::int64_t>(0);
        out.total_tokens = row.get<std::int64_t>(1);
        out.total_content_bytes = row.get<std::int64_t>(2);
        return true;
      },
      false);
  out.data_on_disk_bytes = single(pool, "SELECT COALESCE(pg_table_size('rag_chunks'), 0)::bigint");
  out.indexes_on_disk_bytes = single(pool, "SELECT COALESCE(pg_indexes_size('rag_chunks'), 0)::bigint");
  out.total_on_disk_bytes = out.data_on_disk_bytes + out.indexes_on_disk_bytes;
  out.by_entity_type = absorbed(
      [&] {
        std::vector<RagEntityTypeMetric> list;
        // The join compares text, so a chunk whose type id is not a UUID counts for no type
        // instead of failing the whole list.
        for (const auto& row :
             pool.exec("SELECT cet.entity_type_id, cet.name, COUNT(*)::bigint AS chunk_count, "
                       "COALESCE(SUM(rc.token_count), 0)::bigint AS token_count, "
                       "COALESCE(SUM(octet_length(rc.content)), 0)::bigint AS content_bytes FROM rag_chunks "
                       "rc JOIN "
                       "custom_entity_types cet ON cet.entity_type_id::text = "
                       "rc.source_ref->>'entity_type_id' WHERE "
                       "rc.source_kind = 'entity' AND cet.user_id = $1 GROUP BY cet.entity_type_id, cet.name "
                       "ORDER BY "
                       "content_bytes DESC",
                       {pg::uuid(user_id)}))
          list.push_back({row.get<std::optional<platform::Uuid>>(0), row.get<std::optional<std::string>>(1),
                          row.get<std::int64_t>(2), row.get<std::int64_t>(3), row.get<std::int64_t>(4)});
        return list;
      },
      {});
  out.by_document = absorbed(
      [&] {
        std::vector<RagDocumentMetric> list;
        for (const auto& row : pool.exec(
                 "SELECT source_ref->>'absolute_path', COUNT(*)::bigint, COALESCE(SUM(token_count), "
                 "0)::bigint, "
                 "COALESCE(SUM(octet_length(content)), 0)::bigint AS content_bytes FROM rag_chunks WHERE "
                 "source_kind = 'file' AND source_ref ? 'absolute_path' GROUP BY "
                 "source_ref->>'absolute_path' "
                 "ORDER BY content_bytes DESC"))
          list.push_back({row.get<std::string>(0), row.get<std::int64_t>(1), row.get<std::int64_t>(2),
                          row.get<std::int64_t>(3)});
        return list;
      },
      {});
  return out;
}

}  // namespace zarvo_backend::services::rag_metrics_service
