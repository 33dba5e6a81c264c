#pragma once
// What the automation API answers about runs of unified workflows: the live panel of active
// runs, a workflow's run history, one run in full with its agent sessions, a run's validator
// results and a manual outcome. Every member is always written, an absent value as null.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::workflow {

using platform::Uuid;
using platform::json::Timestamp;

// One agent session a run created, as the run detail lists it.
struct RunSessionInfo {
  Uuid session_id;
  std::optional<std::string> model;
  std::optional<std::int32_t> total_input_tokens;
  std::optional<std::int32_t> total_output_tokens;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> updated_at;
};
BOOST_DESCRIBE_STRUCT(RunSessionInfo, (),
                      (session_id, model, total_input_tokens, total_output_tokens, started_at, updated_at))
ZARVO_JSON_RECORD(RunSessionInfo)

// One live agent session of a running run: its input row and its newest step.
struct ActiveRowSummary {
  Uuid session_id;
  std::optional<Uuid> row_id;
  std::optional<std::string> row_label;  // never filled
  std::optional<std::int32_t> current_iteration;
  std::optional<std::string> current_tool_name;
  std::optional<Timestamp> last_event_at;
};
BOOST_DESCRIBE_STRUCT(ActiveRowSummary, (),
                      (session_id, row_id, row_label, current_iteration, current_tool_name, last_event_at))
ZARVO_JSON_RECORD(ActiveRowSummary)

// A run that is running or ended moments ago.
struct ActiveRunSummary {
  Uuid run_id;
  Uuid workflow_id;
  std::string workflow_name;
  std::optional<Timestamp> started_at;
  std::string status;
  std::optional<Timestamp> completed_at;
  std::optional<std::string> error_message;
  std::uint64_t total_rows = 0;
  std::uint64_t rows_completed = 0;
  std::uint64_t rows_failed = 0;
  std::vector<ActiveRowSummary> active_rows;
};
BOOST_DESCRIBE_STRUCT(ActiveRunSummary, (),
                      (run_id, workflow_id, workflow_name, started_at, status, completed_at, error_message,
                       total_rows, rows_completed, rows_failed, active_rows))
ZARVO_JSON_RECORD(ActiveRunSummary)

struct ActiveRunsResponse {
  std::vector<ActiveRunSummary> runs;
};
BOOST_DESCRIBE_STRUCT(ActiveRunsResponse, (), (runs))
ZARVO_JSON_RECORD(ActiveRunsResponse)

// One run of a workflow's history with the counts of its journal.
struct WorkflowRunSummary {
  Uuid run_id;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::string status;
  std::int64_t journal_active_count = 0;
  std::int64_t journal_total_count = 0;
  std::optional<std::string> input_file_path;
  std::optional<bool> outcome_failed;
  std::int32_t validators_total = 0;
  std::int32_t validators_passed = 0;
  std::string outcome_source;
};
BOOST_DESCRIBE_STRUCT(WorkflowRunSummary, (),
                      (run_id, started_at, completed_at, status, journal_active_count, journal_total_count,
                       input_file_path, outcome_failed, validators_total, validators_passed, outcome_source))
ZARVO_JSON_RECORD(WorkflowRunSummary)

struct WorkflowRunsResponse {
  std::vector<WorkflowRunSummary> runs;
};
BOOST_DESCRIBE_STRUCT(WorkflowRunsResponse, (), (runs))
ZARVO_JSON_RECORD(WorkflowRunsResponse)

// One run in full.
struct RunDetailResponse {
  Uuid run_id;
  Uuid workflow_id;
  std::optional<std::string> workflow_name;
  std::optional<std::string> workflow_execution_mode;
  std::optional<Uuid> schedule_id;
  std::optional<std::string> schedule_name;
  std::string status;
  std::string execution_mode;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::string> error_message;
  std::optional<std::string> input_file_path;
  std::optional<Uuid> batch_id;
  std::optional<bool> outcome_failed;
  std::int32_t validators_total = 0;
  std::int32_t validators_passed = 0;
  std::string outcome_source;
  std::optional<std::int64_t> total_input_tokens;
  std::optional<std::int64_t> total_output_tokens;
  std::int32_t session_count = 0;
  std::vector<RunSessionInfo> sessions;
};
BOOST_DESCRIBE_STRUCT(RunDetailResponse, (),
                      (run_id, workflow_id, workflow_name, workflow_execution_mode, schedule_id,
                       schedule_name, status, execution_mode, started_at, completed_at, duration_seconds,
                       error_message, input_file_path, batch_id, outcome_failed, validators_total,
                       validators_passed, outcome_source, total_input_tokens, total_output_tokens,
                       session_count, sessions))
ZARVO_JSON_RECORD(RunDetailResponse)

// One validator's verdict on a run.
struct ValidatorResult {
  Uuid validator_id;
  std::int32_t sort_order = 0;
  std::string kind;
  bool passed = false;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ValidatorResult, (), (validator_id, sort_order, kind, passed, message))
ZARVO_JSON_RECORD(ValidatorResult)

struct RunValidatorsResponse {
  Uuid run_id;
  std::vector<ValidatorResult> results;
};
BOOST_DESCRIBE_STRUCT(RunValidatorsResponse, (), (run_id, results))
ZARVO_JSON_RECORD(RunValidatorsResponse)

// The answer of a manual outcome.
struct SetRunOutcomeResponse {
  Uuid run_id;
  bool outcome_failed = false;
  std::string outcome_source;
};
BOOST_DESCRIBE_STRUCT(SetRunOutcomeResponse, (), (run_id, outcome_failed, outcome_source))
ZARVO_JSON_RECORD(SetRunOutcomeResponse)

}  // namespace zarvo_backend::models::workflow
