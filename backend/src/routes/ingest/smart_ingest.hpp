/*
 * Holds the JSON records of the extraction routes and declares the extension check and the entry
 * point that registers the routes. Each record is a plain struct, followed by a description of its
 * members and the macro that ties it to JSON, so a field passes through three places before it
 * reaches a client. Requests carry their own folder lists, and the answers carry ids, states and
 * counters. The namespace is shared with the document, enrollment, settings and video handlers.
 */
#pragma once
// Document conversion requests and their monitoring: queue one file, convert one file now, the
// queue's counters and lists, retry of a failed job, stop of a running extraction, and the
// reset of everything converted so far. The folders a request may read from and write into
// come with each request; the server keeps neither list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "models/ingest/smart_ingest.hpp"
#include "platform/http.hpp"
#include "platform/json_record.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::smart_ingest {

using models::smart_ingest::Timestamp;

struct ExtractRequest {
  std::string source_path;
  // The optional keeps a request without an output path apart from one with an empty string.
  // DebugExtractRequest has a plain string and cannot make that difference.
  std::optional<std::string> output_path;
  std::vector<std::string> fs_roots;
  std::vector<std::string> fs_write_roots;
  bool force_vision = false;
};
// A member is visible to Boost.Describe only if it is named here. A field added to the struct
// alone still compiles, but code that walks the description passes it by, so change both together.
// The same holds for the descriptions below.
BOOST_DESCRIBE_STRUCT(ExtractRequest, (), (source_path, output_path, fs_roots, fs_write_roots, force_vision))
ZARVO_JSON_RECORD(ExtractRequest)

struct DebugExtractRequest {
  std::string source_path;
  std::string output_path;
  std::vector<std::string> fs_roots;
  std::vector<std::string> fs_write_roots;
  bool force_vision = false;
};
BOOST_DESCRIBE_STRUCT(DebugExtractRequest, (),
                      (source_path, output_path, fs_roots, fs_write_roots, force_vision))
ZARVO_JSON_RECORD(DebugExtractRequest)

struct ExtractResponse {
  platform::Uuid job_id;
  platform::Uuid document_id;
  std::string source_path;
  std::string output_path;
};
BOOST_DESCRIBE_STRUCT(ExtractResponse, (), (job_id, document_id, source_path, output_path))
ZARVO_JSON_RECORD(ExtractResponse)

struct DebugExtractResponse {
  platform::Uuid document_id;
  std::string status;
  std::optional<std::string> model_used;
  std::optional<std::string> provider_used;
  std::int32_t page_count = 0;
  // A part of page_count, not a further amount to add to it.
  std::int32_t pages_via_fast_path = 0;
  std::uint64_t content_length = 0;
};
BOOST_DESCRIBE_STRUCT(DebugExtractResponse, (),
                      (document_id, status, model_used, provider_used, page_count, pages_via_fast_path,
                       content_length))
ZARVO_JSON_RECORD(DebugExtractResponse)

struct SmartIngestStatus {
  bool model_configured = false;
  std::optional<std::string> model;
  std::string provider;
  std::int64_t queued = 0;
  std::int64_t running = 0;
  std::int64_t failed_recent = 0;
  std::optional<std::string> worker_process_status;
};
BOOST_DESCRIBE_STRUCT(SmartIngestStatus, (),
                      (model_configured, model, provider, queued, running, failed_recent,
                       worker_process_status))
ZARVO_JSON_RECORD(SmartIngestStatus)

struct RecentJobsQuery {
  // Signed and optional, so the type itself admits a missing, zero or negative limit; no range is
  // set here.
  std::optional<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(RecentJobsQuery, (), (limit))
ZARVO_JSON_RECORD(RecentJobsQuery)

struct RecentJob {
  platform::Uuid id;
  std::string source_kind;
  std::string display_label;
  std::string source_uri;
  std::string extracted_path;
  std::string last_extraction_status;
  std::optional<std::string> error_message;
  std::optional<std::string> error_kind;
  std::int32_t attempt_count = 0;
  std::optional<std::string> current_step;
  std::optional<Timestamp> step_started_at;
  // The braces value-initialise the time, so a record built without one does not carry an
  // indeterminate value.
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(RecentJob, (),
                      (id, source_kind, display_label, source_uri, extracted_path, last_extraction_status,
                       error_message, error_kind, attempt_count, current_step, step_started_at, updated_at))
ZARVO_JSON_RECORD(RecentJob)

struct PendingJob {
  platform::Uuid id;
  std::string source_kind;
  std::string status;
  std::string display_label;
  std::string source_uri;
  // The counter is named attempts here and attempt_count in RecentJob, so code that handles both
  // records cannot read them by one name.
  std::int32_t attempts = 0;
  Timestamp enqueued_at{};
  std::optional<Timestamp> started_at;
};
BOOST_DESCRIBE_STRUCT(PendingJob, (),
                      (id, source_kind, status, display_label, source_uri, attempts, enqueued_at, started_at))
ZARVO_JSON_RECORD(PendingJob)

struct ResetSmartIngestRequest {
  std::string confirmation;
  // Starts as false, so a record built without this choice does not ask for files to be deleted.
  bool delete_files = false;
};
BOOST_DESCRIBE_STRUCT(ResetSmartIngestRequest, (), (confirmation, delete_files))
ZARVO_JSON_RECORD(ResetSmartIngestRequest)

struct ResetResponse {
  std::int64_t deleted_rows = 0;
  std::int64_t deleted_jobs = 0;
  std::int64_t deleted_files = 0;
};
BOOST_DESCRIBE_STRUCT(ResetResponse, (), (deleted_rows, deleted_jobs, deleted_files))
ZARVO_JSON_RECORD(ResetResponse)

// Succeeds for pdf, png, jpg and jpeg in any letter case; AppError bad_request otherwise.
void validate_extension(std::string_view path, std::string_view member);

// Also the video routes (smart_ingest_youtube.hpp) and the settings and prompt template routes
// (smart_ingest_settings.hpp).
void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::smart_ingest
