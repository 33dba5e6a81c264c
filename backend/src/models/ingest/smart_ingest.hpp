#pragma once
// The records of document conversion: a lineage row per produced Markdown file, the vision
// settings, the video defaults, a prompt template, an enrolled folder and one claimed job,
// with their JSON forms and their reading from full database rows.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::smart_ingest {

using Timestamp = platform::json::Timestamp;

// A row of `extracted_documents`.
struct ExtractedDocument {
  platform::Uuid id;
  std::string source_path;
  std::string extracted_path;
  std::optional<std::string> model_used;
  std::optional<std::string> provider_used;
  std::optional<std::string> source_hash;
  std::optional<std::string> content_hash;
  std::string last_extraction_status;
  std::optional<Timestamp> last_attempted_at;
  std::int32_t attempt_count = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> error_kind;
  std::optional<std::int32_t> page_count;
  std::int32_t extracted_pages_count = 0;
  std::int32_t pages_via_fast_path = 0;
  std::optional<std::string> partial_extracted_path;
  std::optional<Timestamp> locked_at;
  std::optional<Timestamp> reviewed_at;
  std::optional<platform::Uuid> extraction_process_id;
  std::optional<platform::Uuid> target_entity_type_id;
  std::optional<platform::Uuid> produced_entity_row_id;
  std::optional<std::string> video_id;
  std::optional<std::string> video_url;
  std::optional<std::string> video_title;
  std::optional<std::string> current_step;
  std::optional<Timestamp> step_started_at;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(ExtractedDocument, (),
                      (id, source_path, extracted_path, model_used, provider_used, source_hash, content_hash,
                       last_extraction_status, last_attempted_at, attempt_count, error_message, error_kind,
                       page_count, extracted_pages_count, pages_via_fast_path, partial_extracted_path,
                       locked_at, reviewed_at, extraction_process_id, target_entity_type_id,
                       produced_entity_row_id, video_id, video_url, video_title, current_step,
                       step_started_at, created_at, updated_at))
ZARVO_JSON_RECORD(ExtractedDocument)

// The one row of `smart_ingest_settings`. `api_key` holds the stored (encrypted) text; the
// JSON form never carries it, only "api_key_set" in its place.
struct SmartIngestSettings {
  std::int32_t id = 1;
  std::string provider;
  std::optional<std::string> model;
  std::string endpoint_url;
  std::optional<std::string> api_key;
  std::int32_t staleness_scan_interval_seconds = 300;
  Timestamp created_at{};
  Timestamp updated_at{};
};
ZARVO_JSON_RECORD(SmartIngestSettings)

// A row of `smart_ingest_prompt_templates`.
struct SmartIngestPromptTemplate {
  platform::Uuid id;
  std::string name;
  std::string content;
  bool is_default = false;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(SmartIngestPromptTemplate, (), (id, name, content, is_default, created_at, updated_at))
ZARVO_JSON_RECORD(SmartIngestPromptTemplate)

// The one row of `smart_ingest_youtube_settings`.
struct SmartIngestYoutubeSettings {
  std::int32_t id = 1;
  std::string model;
  std::optional<std::string> default_output_dir;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(SmartIngestYoutubeSettings, (), (id, model, default_output_dir, created_at, updated_at))
ZARVO_JSON_RECORD(SmartIngestYoutubeSettings)

// A row of `smart_ingest_enrollments`.
struct SmartIngestEnrollment {
  platform::Uuid id;
  std::string source_dir;
  std::string output_dir;
  bool enabled = true;
  std::optional<Timestamp> last_scan_at;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(SmartIngestEnrollment, (),
                      (id, source_dir, output_dir, enabled, last_scan_at, created_at, updated_at))
ZARVO_JSON_RECORD(SmartIngestEnrollment)

// A claimed row of `smart_ingest_jobs` (its columns `id`, `target_ref`, `attempts`). No JSON form.
struct SmartIngestJob {
  platform::Uuid id;
  boost::json::value target_ref;
  std::int32_t attempts = 0;
  std::optional<platform::Uuid> user_id;  // who queued it; none: the built-in local user
};

// Each reads its record from a row by column name; a missing column or a value of another
// type throws the database client's error.
ExtractedDocument document_from_row(const platform::pg::Row& row);
SmartIngestSettings settings_from_row(const platform::pg::Row& row);
SmartIngestPromptTemplate template_from_row(const platform::pg::Row& row);
SmartIngestYoutubeSettings youtube_settings_from_row(const platform::pg::Row& row);
SmartIngestEnrollment enrollment_from_row(const platform::pg::Row& row);
SmartIngestJob job_from_row(const platform::pg::Row& row);

}  // namespace zarvo_backend::models::smart_ingest
