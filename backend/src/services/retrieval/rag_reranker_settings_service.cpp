#include "services/retrieval/rag_reranker_settings_service.hpp"

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_settings_service.hpp"

namespace zarvo_backend::services::rag_reranker_settings_service {

namespace pg = platform::pg;
using models::rag::RagRerankerSettings;

namespace {

constexpr std::string_view kRerankerColumns =
    "id, provider, endpoint_url, model, api_key, created_at, updated_at";

// The row as stored: the key still sealed.
RagRerankerSettings reranker_settings_from_row(const pg::Row& row) {
  return RagRerankerSettings{row.get<std::int32_t>("id"),
                             row.get<std::string>("provider"),
                             row.get<std::string>("endpoint_url"),
                             row.get<std::string>("model"),
                             row.get<std::optional<std::string>>("api_key"),
                             row.get<pg::Timestamp>("created_at"),
                             row.get<pg::Timestamp>("updated_at")};
}

}  // namespace

RagRerankerSettings get_settings(pg::Pool& pool) {
  RagRerankerSettings s = error::with_database_errors([&] {
    return reranker_settings_from_row(
        pool.exec("SELECT " + std::string(kRerankerColumns) + " FROM rag_reranker_settings WHERE id = 1")
            .one());
  });
  s.api_key = rag_settings_service::open_stored_key(s.api_key);
  return s;
}

RagRerankerSettings update_settings(pg::Pool& pool, const models::rag::UpdateRagRerankerSettings& update) {
  RagRerankerSettings s = error::with_database_errors([&] {
    auto tx = pool.begin();
    const auto current =
        reranker_settings_from_row(tx.exec("SELECT " + std::string(kRerankerColumns) +
                                           " FROM rag_reranker_settings WHERE id = 1 FOR UPDATE")
                                       .one());
    std::optional<std::string> key = current.api_key;
    if (update.api_key) key = rag_settings_service::seal_key(*update.api_key);
    auto row =
        tx.exec(
              "UPDATE rag_reranker_settings SET provider = $1, endpoint_url = $2, model = $3, api_key = $4, "
              "updated_at = now() WHERE id = 1 RETURNING " +
                  std::string(kRerankerColumns),
              {pg::text(update.provider.value_or(current.provider)),
               pg::text(update.endpoint_url.value_or(current.endpoint_url)),
               pg::text(update.model.value_or(current.model)), pg::text(key)})
            .one();
    auto updated = reranker_settings_from_row(row);
    tx.commit();
    // The answer's key is the given one, else the stored one when it still opens.
    if (update.api_key) {
      updated.api_key = update.api_key;
    } else {
      try {
        updated.api_key = rag_settings_service::open_stored_key(current.api_key);
      } catch (const error::AppError&) {
        updated.api_key.reset();
      }
    }
    return updated;
  });
  return s;
}

}  // namespace zarvo_backend::services::rag_reranker_settings_service
