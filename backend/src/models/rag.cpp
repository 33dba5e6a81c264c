/*
 * Binds the retrieval records to their JSON forms and builds the default worker configuration. The
 * two settings records pass through private twin structs in both directions, and each conversion
 * puts an empty optional where the key stands, so a key is neither written out nor taken in. The
 * other records use the general record form directly.
 */
#include "models/rag.hpp"

#include "auth/auth_user.hpp"
#include "platform/json_record.hpp"

namespace zarvo_backend::models::rag {

namespace {

// The settings records as they travel: the same members, the key always null.
struct EmbeddingSettingsAnswer {
  std::int32_t id = 1;
  std::string provider;
  std::string model;
  std::string endpoint_url;
  // Kept as a member so that the JSON still has an "api_key" entry; write_embedding fills it with
  // std::nullopt.
  std::optional<std::string> api_key;
  std::int32_t output_dim = 1024;
  std::optional<std::int32_t> truncate_dim;
  std::optional<Timestamp> locked_at;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::int32_t staleness_scan_interval_files_secs = 600;
  std::int32_t staleness_scan_interval_entities_secs = 3600;
};
BOOST_DESCRIBE_STRUCT(EmbeddingSettingsAnswer, (),
                      (id, provider, model, endpoint_url, api_key, output_dim, truncate_dim, locked_at,
                       created_at, updated_at, staleness_scan_interval_files_secs,
                       staleness_scan_interval_entities_secs))
ZARVO_JSON_RECORD(EmbeddingSettingsAnswer)
ZARVO_JSON_RECORD_IMPL(EmbeddingSettingsAnswer, .name = "RagEmbeddingSettings")

struct RerankerSettingsAnswer {
  std::int32_t id = 1;
  std::string provider;
  std::string endpoint_url;
  std::string model;
  std::optional<std::string> api_key;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(RerankerSettingsAnswer, (),
                      (id, provider, endpoint_url, model, api_key, created_at, updated_at))
ZARVO_JSON_RECORD(RerankerSettingsAnswer)
ZARVO_JSON_RECORD_IMPL(RerankerSettingsAnswer, .name = "RagRerankerSettings")

RagEmbeddingSettings read_embedding(const boost::json::value& v, platform::json::Context& c) {
  auto a = platform::json::read<EmbeddingSettingsAnswer>(v, c);
  // The values are matched by position, so their order must follow the members of
  // RagEmbeddingSettings; provider, model and endpoint_url are all strings, and a swap would still
  // compile. The trailing store_generation gets no value and keeps its initial 0, so a record read
  // from JSON does not tell the stored generation.
  return {a.id,
          a.provider,
          a.model,
          a.endpoint_url,
          std::nullopt,
          a.output_dim,
          a.truncate_dim,
          a.locked_at,
          a.created_at,
          a.updated_at,
          a.staleness_scan_interval_files_secs,
          a.staleness_scan_interval_entities_secs};
}

boost::json::value write_embedding(const RagEmbeddingSettings& s) {
  return platform::json::write_ordered(
      EmbeddingSettingsAnswer{s.id, s.provider, s.model, s.endpoint_url, std::nullopt, s.output_dim,
                              s.truncate_dim, s.locked_at, s.created_at, s.updated_at,
                              s.staleness_scan_interval_files_secs, s.staleness_scan_interval_entities_secs});
}

RagRerankerSettings read_reranker(const boost::json::value& v, platform::json::Context& c) {
  auto a = platform::json::read<RerankerSettingsAnswer>(v, c);
  // Here endpoint_url comes before model, the reverse of the embedding record, so the two lists
  // cannot be copied from each other. A key present in the input is dropped.
  return {a.id, a.provider, a.endpoint_url, a.model, std::nullopt, a.created_at, a.updated_at};
}

boost::json::value write_reranker(const RagRerankerSettings& s) {
  return platform::json::write_ordered(RerankerSettingsAnswer{s.id, s.provider, s.endpoint_url, s.model,
                                                              std::nullopt, s.created_at, s.updated_at});
}

}  // namespace

ZARVO_JSON_CUSTOM_IMPL(RagEmbeddingSettings, read_embedding, write_embedding)
ZARVO_JSON_CUSTOM_IMPL(RagRerankerSettings, read_reranker, write_reranker)
ZARVO_JSON_RECORD_IMPL(RagIndexedFolder)
ZARVO_JSON_RECORD_IMPL(RagIndexedEntityType)
ZARVO_JSON_RECORD_IMPL(AttachableChunk)

RagIngestionConfig RagIngestionConfig::defaults() {
  // Everything except the user comes from the member initialisers in the header, so a default is
  // changed there.
  RagIngestionConfig c;
  // The parse result is dereferenced without a test, which requires kDefaultUserId to be a
  // well-formed UUID.
  c.user_id = *platform::Uuid::parse(auth::kDefaultUserId);
  return c;
}

}  // namespace zarvo_backend::models::rag
