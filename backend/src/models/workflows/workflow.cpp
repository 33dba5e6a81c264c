#include "models/workflows/workflow.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::workflow {

namespace {

namespace bj = boost::json;
namespace json = platform::json;

constexpr std::array<std::string_view, 3> kModeKinds = {"sequential", "parallel_bounded",
                                                        "parallel_unbounded"};

// An internally tagged variant: the "kind" member names it, the others are its fields.
ConcurrencyMode read_mode(const bj::value& v, json::Context& c) {
  if (!v.is_object()) json::fail_invalid_type(c, v, "internally tagged enum ConcurrencyMode");
  const auto& o = v.get_object();
  const auto* kind = o.if_contains("kind");
  if (!kind) json::fail(c, "missing field `kind`");
  if (!kind->is_string()) {
    json::push_key(c, "kind");
    json::detail::PopGuard guard{c};
    json::fail_invalid_type(c, *kind, "variant identifier");
  }
  std::string_view tag = kind->get_string();
  ConcurrencyMode mode;
  if (tag == kModeKinds[0]) {
    mode.kind = ConcurrencyMode::Kind::Sequential;
  } else if (tag == kModeKinds[1]) {
    mode.kind = ConcurrencyMode::Kind::ParallelBounded;
    const auto* max = o.if_contains("max");
    if (!max) json::fail(c, "missing field `max`");
    mode.max = json::read_at<std::uint32_t>(c, *max, "max");
  } else if (tag == kModeKinds[2]) {
    mode.kind = ConcurrencyMode::Kind::ParallelUnbounded;
  } else {
    json::fail(c, "unknown variant `" + std::string(tag) +
                      "`, expected one of `sequential`, `parallel_bounded`, "
                      "`parallel_unbounded`");
  }
  return mode;
}

bj::value write_mode(const ConcurrencyMode& mode) {
  bj::object o;
  o["kind"] = kModeKinds[static_cast<std::size_t>(mode.kind)];
  if (mode.kind == ConcurrencyMode::Kind::ParallelBounded) o["max"] = mode.max;
  return o;
}

}  // namespace

ZARVO_JSON_CUSTOM_IMPL(ConcurrencyMode, read_mode, write_mode)
ZARVO_JSON_RECORD_IMPL(WorkflowRunBatchFileEntry)
ZARVO_JSON_RECORD_IMPL(WorkflowRunBatchDetail)
ZARVO_JSON_RECORD_IMPL(CreateStepRequest, .defaults = {"template_id", "tool_name", "tool_input", "content"})

std::optional<std::string> validate(const ConcurrencyMode& mode) {
  if (mode.kind == ConcurrencyMode::Kind::ParallelBounded && mode.max == 0) return kParallelBoundedMaxText;
  return std::nullopt;
}

WorkflowRunBatchDetail WorkflowRunBatchDetail::from_row(const platform::pg::Row& row) {
  WorkflowRunBatchDetail b;
  b.batch_id = row.get<Uuid>("batch_id");
  b.workflow_id = row.get<Uuid>("workflow_id");
  b.user_id = row.get<Uuid>("user_id");
  b.input_kind = row.get<std::string>("input_kind");
  b.input_folder_path = row.get<std::optional<std::string>>("input_folder_path");
  b.recursive = row.get<std::optional<bool>>("recursive");
  b.include_glob = row.get<std::optional<std::string>>("include_glob");
  b.extensions = row.get<std::optional<std::vector<std::string>>>("extensions");
  b.total_count = row.get<std::int32_t>("total_count");
  b.completed_count = row.get<std::int32_t>("completed_count");
  b.failed_count = row.get<std::int32_t>("failed_count");
  b.status = row.get<std::string>("status");
  b.started_at = row.get<Timestamp>("started_at");
  b.finished_at = row.get<std::optional<Timestamp>>("finished_at");
  b.process_id = row.get<std::optional<Uuid>>("process_id");
  return b;
}

}  // namespace zarvo_backend::models::workflow
