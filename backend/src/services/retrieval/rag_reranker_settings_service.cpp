#include "services/retrieval/rag_reranker_settings_service.hpp"

#include "database_errors.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_settings_service.hpp"

namespace zarvo_backend::services::rag_reranker_settings_service {

namespace pg = platform::pg;
using models::rag::RagRerankerSettings;

RagRerankerSettings get_settings(pg::Pool& pool) {
  RagRerankerSettings s = error::with_database_errors([&] {
    auto row = pool.exec(
                       "SELECT id, provider, endpoint_url, model, api_key, created_at, updated_at FROM "
                       "rag_reranker_settings WHERE id = 1")
                   .one();
    return RagRerankerSettings{row.get<std::int32_t>("id"),
                               row.get<std::string>("provider"),
                               row.get<std::string>("endpoint_url"),
                               row.get<std::string>("model"),
                               row.get<std::optional<std::string>>("api_key"),
                               row.get<pg::Timestamp>("created_at"),
                               row.get<pg::Timestamp>("updated_at")};
  });
  s.api_key = rag_settings_service::open_stored_key(s.api_key);
  return s;
}

}  // namespace zarvo_backend::services::rag_reranker_settings_service
