#pragma once
// The records of extraction runs: a run as stored and answered, the bodies that start one from a
// converted document, from pasted text or as a rerun, what depends on a type, and the per-user
// extraction settings.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::extraction {

using Timestamp = platform::json::Timestamp;

// A row of `extraction_runs` without its pasted text, with the count of its changes still
// pending review.
struct ExtractionRun {
  platform::Uuid run_id;
  platform::Uuid user_id;
  platform::Uuid entity_type_id;
  std::string source_kind;  // "document" or "paste"
  std::optional<platform::Uuid> document_id;
  std::string source_label;
  std::int64_t source_chars = 0;
  std::optional<std::string> instructions;
  std::string status;                // "queued", "running", "succeeded", "failed", "cancelled"
  std::optional<std::string> stage;  // "reading", "extracting", "matching", "queuing"
  std::optional<std::string> model;
  std::optional<platform::Uuid> process_id;
  std::int32_t passage_count = 0;
  std::int32_t passages_done = 0;
  std::int32_t rows_extracted = 0;
  std::int32_t rows_dropped = 0;
  std::int32_t members_dropped = 0;
  std::int32_t rows_unchanged = 0;
  std::int32_t creates_proposed = 0;
  std::int32_t updates_proposed = 0;
  std::int64_t pending_count = 0;
  boost::json::value warnings;  // a list of texts
  std::optional<std::string> error;
  std::optional<platform::Uuid> replaces_run_id;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  Timestamp updated_at{};

  // Reads the table's columns and `pending_count` by name.
  static ExtractionRun from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ExtractionRun, (),
                      (run_id, user_id, entity_type_id, source_kind, document_id, source_label, source_chars,
                       instructions, status, stage, model, process_id, passage_count, passages_done,
                       rows_extracted, rows_dropped, members_dropped, rows_unchanged, creates_proposed,
                       updates_proposed, pending_count, warnings, error, replaces_run_id, created_at,
                       started_at, finished_at, updated_at))
ZARVO_JSON_RECORD(ExtractionRun)

// A run over a converted document's Markdown.
struct CreateRunRequest {
  platform::Uuid entity_type_id;
  platform::Uuid document_id;
  std::optional<std::string> instructions;
};
BOOST_DESCRIBE_STRUCT(CreateRunRequest, (), (entity_type_id, document_id, instructions))
ZARVO_JSON_RECORD(CreateRunRequest)

// A run over pasted text; the label names it in lists ("Pasted text" when none).
struct CreateRunFromPasteRequest {
  platform::Uuid entity_type_id;
  std::string text;
  std::optional<std::string> label;
  std::optional<std::string> instructions;
};
BOOST_DESCRIBE_STRUCT(CreateRunFromPasteRequest, (), (entity_type_id, text, label, instructions))
ZARVO_JSON_RECORD(CreateRunFromPasteRequest)

// A rerun reads the same source again; instructions given replace the replaced run's.
struct RerunRequest {
  std::optional<std::string> instructions;
};
BOOST_DESCRIBE_STRUCT(RerunRequest, (), (instructions))
ZARVO_JSON_RECORD(RerunRequest)

// What of the extraction side hangs on a type: its runs (which the type's deletion removes),
// those still working, and their changes still waiting for review; the newest 50 runs listed.
struct TypeDependents {
  platform::Uuid entity_type_id;
  std::int64_t run_count = 0;
  std::int64_t active_run_count = 0;
  std::int64_t pending_change_count = 0;
  std::vector<ExtractionRun> runs;
};
BOOST_DESCRIBE_STRUCT(TypeDependents, (),
                      (entity_type_id, run_count, active_run_count, pending_change_count, runs))
ZARVO_JSON_RECORD(TypeDependents)

// One user's settings; the defaults until the user changes them.
struct ExtractionSettings {
  std::int32_t passage_chars = 12000;       // the longest passage one model call reads
  std::int32_t max_rows = 1000;             // rows a run takes from the model at most
  std::int32_t idle_timeout_seconds = 120;  // a model silent this long fails the run
  std::optional<std::string> instructions;  // added to every run's prompt
  std::optional<Timestamp> updated_at;      // none until first changed
};
BOOST_DESCRIBE_STRUCT(ExtractionSettings, (),
                      (passage_chars, max_rows, idle_timeout_seconds, instructions, updated_at))
ZARVO_JSON_RECORD(ExtractionSettings)

// A change of the settings: absent or null members stay; an empty `instructions` clears them.
struct UpdateExtractionSettings {
  std::optional<std::int32_t> passage_chars;
  std::optional<std::int32_t> max_rows;
  std::optional<std::int32_t> idle_timeout_seconds;
  std::optional<std::string> instructions;
};
BOOST_DESCRIBE_STRUCT(UpdateExtractionSettings, (),
                      (passage_chars, max_rows, idle_timeout_seconds, instructions))
ZARVO_JSON_RECORD(UpdateExtractionSettings)

}  // namespace zarvo_backend::models::extraction
