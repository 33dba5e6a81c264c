#pragma once
// The input of one workflow run, resolved from what a run request or a schedule asks for:
// explicit rows are taken as given, a row query runs against the user's rows (each entity type's
// statement bounded by a time limit) and a folder scope is laid over the workflow's default
// scope. Besides the input, two records tell how it came about; the scheduler stores them with
// the run and skips a run whose query matched nothing.

#include <chrono>
#include <optional>

#include <boost/json/value.hpp>

#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::run_input_resolver {

// How long the statement of one entity type's row query may run.
inline constexpr std::chrono::milliseconds kQueryTimeLimit{5000};

struct ResolveOutcome {
  // Rows (given, or matched by the queries) or a folder with its effective scope.
  models::workflow::RunInputSpec input;
  // Row query: the queries by entity type. Folder: {"effective", "override",
  // "selected_files_count"}. Absent for rows.
  std::optional<boost::json::value> scheduled_query_spec;
  // Row query: the matched row ids by entity type. Absent otherwise.
  std::optional<boost::json::value> scheduled_resolved_row_ids;
  // Row query only: no query matched a row (also when there is none).
  bool no_matches = false;
};

// Resolves `spec` for `user_id`. Only the workflow's `default_file_scope` is read; one that does
// not read as a scope counts as the empty scope. Throws AppError: not found "not found" for an
// entity type that is missing or another user's; the query check's bad request; internal
// "field_definitions is not an array", "Schedule query timed out", "Schedule query failed: …".
// The first failing entity type ends the resolution.
ResolveOutcome resolve(const models::workflow::RunInputSpec& spec, platform::pg::Pool& pool,
                       const models::workflow::UnifiedWorkflow& workflow, const platform::Uuid& user_id,
                       std::chrono::milliseconds query_time_limit = kQueryTimeLimit);

}  // namespace zarvo_backend::services::run_input_resolver
