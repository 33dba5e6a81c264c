/*
 * Turns a row of extraction runs into its record and gives the run, request and settings records
 * their JSON conversions. Columns are looked up by name, so their order in the query is free, but
 * a query has to select each one that from_row names. The warnings column is the one that needs a
 * parse on top of the plain read.
 */
#include "models/ingest/extraction.hpp"

#include <boost/json/parse.hpp>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::extraction {

using platform::Uuid;
template <class T>
using Opt = std::optional<T>;

ZARVO_JSON_RECORD_IMPL(ExtractionRun)
ZARVO_JSON_RECORD_IMPL(CreateRunRequest, .defaults = {"instructions"})
ZARVO_JSON_RECORD_IMPL(CreateRunFromPasteRequest, .defaults = {"label", "instructions"})
ZARVO_JSON_RECORD_IMPL(RerunRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(TypeDependents)
ZARVO_JSON_RECORD_IMPL(ExtractionSettings)
ZARVO_JSON_RECORD_IMPL(UpdateExtractionSettings, .all_default = true)

ExtractionRun ExtractionRun::from_row(const platform::pg::Row& row) {
  ExtractionRun r;
  r.run_id = row.get<Uuid>("run_id");
  r.user_id = row.get<Uuid>("user_id");
  r.entity_type_id = row.get<Uuid>("entity_type_id");
  r.source_kind = row.get<std::string>("source_kind");
  // Optional because a run started from pasted text carries no document id.
  r.document_id = row.get<Opt<Uuid>>("document_id");
  r.source_label = row.get<std::string>("source_label");
  r.source_chars = row.get<std::int64_t>("source_chars");
  r.instructions = row.get<Opt<std::string>>("instructions");
  r.status = row.get<std::string>("status");
  r.stage = row.get<Opt<std::string>>("stage");
  r.model = row.get<Opt<std::string>>("model");
  r.process_id = row.get<Opt<Uuid>>("process_id");
  r.passage_count = row.get<std::int32_t>("passage_count");
  r.passages_done = row.get<std::int32_t>("passages_done");
  r.rows_extracted = row.get<std::int32_t>("rows_extracted");
  r.rows_dropped = row.get<std::int32_t>("rows_dropped");
  r.members_dropped = row.get<std::int32_t>("members_dropped");
  r.rows_unchanged = row.get<std::int32_t>("rows_unchanged");
  r.creates_proposed = row.get<std::int32_t>("creates_proposed");
  r.updates_proposed = row.get<std::int32_t>("updates_proposed");
  // Not a column of the table: the query has to compute it under this name. It is read as 64 bits,
  // the width of PostgreSQL's count(), while the counters above are 32 bits.
  r.pending_count = row.get<std::int64_t>("pending_count");
  // Only the syntax is checked here. That the value is a list of texts rests on whoever wrote the
  // column; malformed text throws and no record is returned.
  r.warnings = boost::json::parse(row.get<std::string>("warnings"));
  r.error = row.get<Opt<std::string>>("error");
  r.replaces_run_id = row.get<Opt<Uuid>>("replaces_run_id");
  r.created_at = row.get<Timestamp>("created_at");
  r.started_at = row.get<Opt<Timestamp>>("started_at");
  r.finished_at = row.get<Opt<Timestamp>>("finished_at");
  r.updated_at = row.get<Timestamp>("updated_at");
  return r;
}

}  // namespace zarvo_backend::models::extraction
