#pragma once
// What follows the end of a workflow run: its terminal status, and the automatic verdict of the
// workflow's validators on what the run achieved (one result row per validator, the counts and
// `outcome_failed` on the run).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::workflow_run_outcome_service {

// Which JSON a field check reads. JSON (external tagging): "input_row", "input_file",
// {"input_row": null}, {"output_row": {"entity_type_id": "…"}} or {"output_row": ["…"]}.
struct ValidatorTarget {
  enum class Kind { InputRow, InputFile, OutputRow };
  Kind kind = Kind::InputRow;
  std::optional<platform::Uuid> entity_type_id;  // OutputRow only

  bool operator==(const ValidatorTarget&) const = default;
};
ZARVO_JSON_RECORD(ValidatorTarget)

// One validator's settings, tagged by "kind": "entity_field_equals" {target, field_path,
// expected} or "output_row_created" {entity_type_id, min_count = 1}; also the array form
// [kind, members…].
struct ValidatorConfig {
  enum class Kind { EntityFieldEquals, OutputRowCreated };
  Kind kind = Kind::EntityFieldEquals;
  // EntityFieldEquals
  ValidatorTarget target;
  std::string field_path;
  boost::json::value expected;
  // OutputRowCreated
  platform::Uuid entity_type_id;
  std::int64_t min_count = 1;
};
ZARVO_JSON_RECORD(ValidatorConfig)

// The settings of a stored validator: `config` with its "kind" member set to the `kind` column
// (the column wins). Throws platform::json::ReadError.
ValidatorConfig parse_validator(std::string_view kind, const boost::json::value& config);

// The value at the dotted `path` below `root` (object members by exact name, array elements by
// decimal index); none when the walk leaves the tree. The path never yields the root itself.
const boost::json::value* walk_json_path(const boost::json::value& root, std::string_view path);

// A validator's verdict: whether it passed and why.
struct Outcome {
  bool passed = false;
  std::string message;
};

// Whether the value at `field_path` of the row's data equals `expected` (structural JSON
// equality: 1 and 1.0 differ), with the message "path == value" or "expected path == value,
// got found|<missing>".
Outcome check_field_equals(const models::orchestration::CustomEntityRow& row, std::string_view field_path,
                           const boost::json::value& expected);

// Closes a run: sets its status (a value of `workflow_run_status`), its completion time, the
// error message when one is given and the created-row count when given, but only while the run is
// 'pending' or 'running' (a cancelled or already closed run stays as it is); then, when this call
// closed it, evaluates its validators. Never fails: failures are logged with the run id.
void mark_run_terminal(platform::pg::Pool& pool, const platform::Uuid& run_id, std::string_view status,
                       const std::optional<std::string>& error_message,
                       std::optional<std::int32_t> total_rows_created);

// Evaluates the run's validators in `sort_order` and stores one result row each, then the counts
// and `outcome_failed` (without validators: only the time and zero counts). A validator's problem
// is its failed result. Throws AppError when the run or its validators cannot be read or the
// final update fails.
void evaluate_outcome(platform::pg::Pool& pool, const platform::Uuid& run_id);

}  // namespace zarvo_backend::services::workflow_run_outcome_service
