#pragma once
// What the chunk store holds and what it takes on disk: in total, per entity type of the caller
// and per indexed file. Every statement's failure is absorbed (that value 0, that list empty),
// so reading the metrics never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_metrics_service {

struct RagEntityTypeMetric {
  std::optional<platform::Uuid> entity_type_id;
  std::optional<std::string> entity_type_name;
  std::int64_t chunk_count = 0;
  std::int64_t token_count = 0;
  std::int64_t content_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RagEntityTypeMetric, (),
                      (entity_type_id, entity_type_name, chunk_count, token_count, content_bytes))
ZARVO_JSON_RECORD(RagEntityTypeMetric)

struct RagDocumentMetric {
  std::string absolute_path;
  std::int64_t chunk_count = 0;
  std::int64_t token_count = 0;
  std::int64_t content_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RagDocumentMetric, (), (absolute_path, chunk_count, token_count, content_bytes))
ZARVO_JSON_RECORD(RagDocumentMetric)

struct RagMetricsResponse {
  bool available = false;
  std::int64_t total_chunks = 0;
  std::int64_t total_tokens = 0;
  std::int64_t total_content_bytes = 0;
  std::int64_t data_on_disk_bytes = 0;
  std::int64_t indexes_on_disk_bytes = 0;
  std::int64_t total_on_disk_bytes = 0;
  std::vector<RagEntityTypeMetric> by_entity_type;
  std::vector<RagDocumentMetric> by_document;
};
BOOST_DESCRIBE_STRUCT(RagMetricsResponse, (),
                      (available, total_chunks, total_tokens, total_content_bytes, data_on_disk_bytes,
                       indexes_on_disk_bytes, total_on_disk_bytes, by_entity_type, by_document))
ZARVO_JSON_RECORD(RagMetricsResponse)

// `available` is whether the chunk table exists; without it every value is 0 and no other
// statement runs. `by_entity_type` lists only the types `user_id` owns; `by_document` every
// file. Both are ordered by content bytes, largest first.
RagMetricsResponse get_rag_metrics(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::rag_metrics_service
