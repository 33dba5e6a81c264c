/*
 * Picks one of three ways to build a run's input, by the kind of the specification. Given rows are
 * copied through, and a folder is settled in memory by resolve_folder, so neither touches the
 * pool. A row query goes through resolve_row_query, which has schedule_query_service match the
 * rows and then reshapes the answer for the run and for the record. Failures of that query are not
 * caught here and reach the caller in place of an outcome.
 */
#include "services/workflows/run_input_resolver.hpp"

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/json.hpp"
#include "services/schedules/schedule_query_service.hpp"

namespace zarvo_backend::services::run_input_resolver {

namespace bj = boost::json;
using models::workflow::FileScope;
using models::workflow::RunInputSpec;
using platform::Uuid;

namespace {

// The workflow's default scope; absent or unreadable counts as the empty scope.
FileScope default_scope_of(const models::workflow::UnifiedWorkflow& workflow) {
  if (!workflow.default_file_scope) return {};
  try {
    return platform::json::read<FileScope>(*workflow.default_file_scope);
  } catch (const std::exception&) {
    return {};
  }
}

// A scope as stored (unset members left out); null when it cannot be written.
bj::value scope_record(const FileScope& scope) noexcept {
  try {
    return platform::json::write(scope);
  } catch (const std::exception&) {
    return nullptr;
  }
}

ResolveOutcome resolve_folder(const RunInputSpec& spec, const models::workflow::UnifiedWorkflow& workflow) {
  ResolveOutcome out;
  FileScope effective = spec.scope.merged_with(default_scope_of(workflow));
  bj::object record;
  // Both scopes are recorded before `effective` is moved into the input below; recording it later
  // would write a moved-from scope.
  record["effective"] = scope_record(effective);
  record["override"] = scope_record(spec.scope);
  // A missing selection is recorded as JSON null and an empty one as 0, so the two stay
  // distinguishable.
  record["selected_files_count"] =
      spec.selected_files ? bj::value(static_cast<std::uint64_t>(spec.selected_files->size())) : bj::value();
  out.scheduled_query_spec = std::move(record);
  out.input.kind = RunInputSpec::Kind::Folder;
  out.input.scope = std::move(effective);
  out.input.selected_files = spec.selected_files;
  return out;
}

ResolveOutcome resolve_row_query(const RunInputSpec& spec, platform::pg::Pool& pool, const Uuid& user_id,
                                 std::chrono::milliseconds limit) {
  ResolveOutcome out;
  bj::object queries;
  for (const auto& [type_id, query] : spec.queries) queries[type_id.str()] = platform::json::write(query);
  out.scheduled_query_spec = std::move(queries);

  auto matched = schedule_query_service::resolve_many(pool, user_id, spec.queries, limit);
  bj::object resolved;
  std::vector<Uuid> flat;
  bool any = false;
  // Matches {A: [1, 2], B: []} give the record {A: [1, 2], B: []}, the flat list [1, 2] and `any`
  // true. With both lists empty the keys are still recorded, but no_matches becomes true.
  for (const auto& [type_id, ids] : matched) {
    bj::array list;
    list.reserve(ids.size());
    for (const auto& id : ids) list.emplace_back(id.str());
    resolved[type_id.str()] = std::move(list);
    flat.insert(flat.end(), ids.begin(), ids.end());
    any = any || !ids.empty();
  }
  out.scheduled_resolved_row_ids = std::move(resolved);
  out.no_matches = !any;
  out.input.kind = RunInputSpec::Kind::Rows;
  out.input.input_rows = std::move(matched);
  out.input.input_row_ids = std::move(flat);
  return out;
}

}  // namespace

ResolveOutcome resolve(const RunInputSpec& spec, platform::pg::Pool& pool,
                       const models::workflow::UnifiedWorkflow& workflow, const Uuid& user_id,
                       std::chrono::milliseconds query_time_limit) {
  switch (spec.kind) {
    // Both records stay absent, and no_matches stays false even when the given rows are empty.
    case RunInputSpec::Kind::Rows: {
      ResolveOutcome out;
      out.input.kind = RunInputSpec::Kind::Rows;
      out.input.input_rows = spec.input_rows;
      out.input.input_row_ids = spec.input_row_ids;
      return out;
    }
    case RunInputSpec::Kind::RowQuery:
      return resolve_row_query(spec, pool, user_id, query_time_limit);
    case RunInputSpec::Kind::Folder:
      return resolve_folder(spec, workflow);
  }
  // Reached only by a kind outside the three cases; the outcome is then a default one without
  // records.
  return {};
}

}  // namespace zarvo_backend::services::run_input_resolver
