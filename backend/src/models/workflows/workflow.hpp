#pragma once
// Workflow records shared by the run executor, the fan-out runner and the process views:
// the row concurrency of a run, and a folder batch read with its per-file runs.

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

namespace zarvo_backend::models::workflow {

using platform::Uuid;
using platform::json::Timestamp;

// How the inputs of one run are dispatched. JSON: an object tagged by "kind":
// {"kind":"sequential"}, {"kind":"parallel_bounded","max":N}, {"kind":"parallel_unbounded"}.
struct ConcurrencyMode {
  enum class Kind { Sequential, ParallelBounded, ParallelUnbounded };
  Kind kind = Kind::Sequential;
  std::uint32_t max = 0;  // ParallelBounded only

  bool operator==(const ConcurrencyMode&) const = default;
};
ZARVO_JSON_RECORD(ConcurrencyMode)

inline constexpr const char* kParallelBoundedMaxText = "ParallelBounded.max must be >= 1";

// The mode's fault, if any: a bounded mode with max 0.
std::optional<std::string> validate(const ConcurrencyMode& mode);

// One per-file run of a folder batch.
struct WorkflowRunBatchFileEntry {
  Uuid run_id;
  std::optional<Uuid> session_id;  // the run's first agent session
  std::optional<std::string> file_path;
  std::string status;
  std::optional<std::string> error_message;
};
BOOST_DESCRIBE_STRUCT(WorkflowRunBatchFileEntry, (), (run_id, session_id, file_path, status, error_message))
ZARVO_JSON_RECORD(WorkflowRunBatchFileEntry)

// A row of `workflow_run_batches` with its per-file runs, as one flat object.
struct WorkflowRunBatchDetail {
  Uuid batch_id;
  Uuid workflow_id;
  Uuid user_id;
  std::string input_kind;
  std::optional<std::string> input_folder_path;
  std::optional<bool> recursive;
  std::optional<std::string> include_glob;
  std::optional<std::vector<std::string>> extensions;
  std::int32_t total_count = 0;
  std::int32_t completed_count = 0;
  std::int32_t failed_count = 0;
  std::string status;
  Timestamp started_at;
  std::optional<Timestamp> finished_at;
  std::optional<Uuid> process_id;
  std::vector<WorkflowRunBatchFileEntry> files;

  // The batch's members by column name; `files` stays empty.
  static WorkflowRunBatchDetail from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(WorkflowRunBatchDetail, (),
                      (batch_id, workflow_id, user_id, input_kind, input_folder_path, recursive, include_glob,
                       extensions, total_count, completed_count, failed_count, status, started_at,
                       finished_at, process_id, files))
ZARVO_JSON_RECORD(WorkflowRunBatchDetail)

// One step definition of a workflow as a caller gives it for storage.
struct CreateStepRequest {
  std::int32_t step_order = 0;
  std::string step_type;  // "tool_call", "user_prompt", ...
  std::optional<Uuid> template_id;
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<std::string> content;

  bool operator==(const CreateStepRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateStepRequest, (),
                      (step_order, step_type, template_id, tool_name, tool_input, content))
ZARVO_JSON_RECORD(CreateStepRequest)

}  // namespace zarvo_backend::models::workflow
