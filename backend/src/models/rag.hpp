#pragma once
// The records of the retrieval index: its two settings rows, the enrolment rows, the worker's
// configuration and one claimed job, and the chunks a user attaches to a conversation.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::rag {

using Timestamp = platform::json::Timestamp;

// The one row of `rag_embedding_settings`. In memory `api_key` is the plain key (the reader
// decrypts it); its JSON form always writes "api_key": null, so a key never leaves the
// process and an answer sent back as an update cannot store anything in its place. The pause
// switch is read and written by statements of its own.
struct RagEmbeddingSettings {
  std::int32_t id = 1;
  std::string provider;
  std::string model;
  std::string endpoint_url;
  std::optional<std::string> api_key;
  std::int32_t output_dim = 1024;
  std::optional<std::int32_t> truncate_dim;
  std::optional<Timestamp> locked_at;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::int32_t staleness_scan_interval_files_secs = 600;
  std::int32_t staleness_scan_interval_entities_secs = 3600;
  // Raised by every reset and every change of a field that decides the vectors; not part of the
  // JSON form. A job writes only into the generation it embedded for.
  std::int64_t store_generation = 0;

  // The dimension of the vectors asked for: `truncate_dim` when set, else `output_dim`.
  std::int32_t target_dim() const { return truncate_dim.value_or(output_dim); }
};
BOOST_DESCRIBE_STRUCT(RagEmbeddingSettings, (),
                      (id, provider, model, endpoint_url, api_key, output_dim, truncate_dim, locked_at,
                       created_at, updated_at, staleness_scan_interval_files_secs,
                       staleness_scan_interval_entities_secs))
ZARVO_JSON_RECORD(RagEmbeddingSettings)

// The one row of `rag_reranker_settings`; `api_key` as in RagEmbeddingSettings.
struct RagRerankerSettings {
  std::int32_t id = 1;
  std::string provider;
  std::string endpoint_url;
  std::string model;
  std::optional<std::string> api_key;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(RagRerankerSettings, (),
                      (id, provider, endpoint_url, model, api_key, created_at, updated_at))
ZARVO_JSON_RECORD(RagRerankerSettings)

// An enrolled folder: a row of `rag_indexed_folders`.
struct RagIndexedFolder {
  std::string root_path;
  bool recursive = true;
  std::optional<std::string> include_glob;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude_globs;
  Timestamp enabled_at{};
};
BOOST_DESCRIBE_STRUCT(RagIndexedFolder, (),
                      (root_path, recursive, include_glob, extensions, exclude_globs, enabled_at))
ZARVO_JSON_RECORD(RagIndexedFolder)

// An enrolled entity type: a row of `rag_indexed_entity_types`.
struct RagIndexedEntityType {
  platform::Uuid entity_type_id;
  Timestamp enabled_at{};
};
BOOST_DESCRIBE_STRUCT(RagIndexedEntityType, (), (entity_type_id, enabled_at))
ZARVO_JSON_RECORD(RagIndexedEntityType)

// The ingestion worker's configuration, made once at start-up.
struct RagIngestionConfig {
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds orphan_sweep_interval{std::chrono::seconds(3600)};
  platform::Uuid user_id;
  std::int32_t max_attempts = 5;
  // A failed attempt n waits retry_unit * 2^n before the next (2, 4, 8 and 16 s with five).
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
  // A file larger than this is not read: it is recorded as skipped ("too_large").
  std::size_t max_file_bytes = 10 * 1024 * 1024;

  // One second's poll, an hourly sweep, the default local user and five attempts.
  static RagIngestionConfig defaults();
};

// One claimed row of `rag_ingestion_jobs`.
struct IngestionJob {
  platform::Uuid id;
  std::string job_kind;
  boost::json::value target_ref;
  std::int32_t attempts = 0;
  std::optional<platform::Uuid> parent_job_id;
};

// One stored chunk with its label: `title` and `breadcrumbs` are derived from `source_ref`
// (and an entity chunk's first line); `token_count` is 0 when none was stored.
struct AttachableChunk {
  platform::Uuid chunk_id;
  std::string source_kind;
  boost::json::value source_ref;
  std::string content;
  std::string title;
  std::optional<std::vector<std::string>> breadcrumbs;
  std::int32_t token_count = 0;
};
BOOST_DESCRIBE_STRUCT(AttachableChunk, (),
                      (chunk_id, source_kind, source_ref, content, title, breadcrumbs, token_count))
ZARVO_JSON_RECORD(AttachableChunk)

}  // namespace zarvo_backend::models::rag
