/*
 * Checks, stores and reads the cron schedules of workflows and connectors, and finds the ones that
 * are due. Create and update validate the request first, then derive next_run_at and write the
 * row; the statement's RETURNING columns come back through read_schedule_row as the schedule
 * handed to the caller. No state lives here: everything is in workflow_schedules, where a set
 * currently_running_run_id is a claim that keeps a row out of get_due_schedules. Calls made for a
 * user filter by user id, so another user's schedule looks like a missing one; the due query and
 * the orphan sweep span all users.
 */
#include "services/schedules/schedule_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "error.hpp"
#include "platform/glob.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/schedules/schedule_query_service.hpp"
#include "services/schedules/scheduler_events.hpp"

namespace zarvo_backend::services::schedule_service {

namespace json = boost::json;
namespace pg = platform::pg;
namespace wf = models::workflow;
using error::AppError;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::schedule_service";

// The 22 columns of ScheduleRow, in its order.
#define ZARVO_SCHEDULE_COLUMNS                                                                              \
  "schedule_id, workflow_id, connector_id, connector_kind, user_id, name, cron_expression, timezone, "      \
  "is_active, require_approval, last_run_at, next_run_at, consecutive_failures, max_consecutive_failures, " \
  "run_overrides, currently_running_run_id, created_at, updated_at, first_run_at, model_id_override, "      \
  "end_of_run_row_updates_override, expected_duration_seconds"

// Runs the callable and turns a pg::Error into an AppError. Other exceptions pass through
// unchanged, which lets toggle_schedule throw its own "not found" from inside the callable.
template <class Fn>
auto with_schedule_db_errors(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Cut to microseconds, the resolution of a PostgreSQL timestamptz, so a time compared here equals
// the one that is stored.
Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// SQL NULL and text that does not parse both give none, so a caller cannot tell them apart. The
// JSON text "null" is different: it gives a value that holds null.
std::optional<json::value> stored_json(const pg::Row& row, std::string_view column) {
  const auto text = row.get<std::optional<std::string>>(column);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto value = json::parse(*text, ec);
  if (ec) return std::nullopt;
  return value;
}

// Reads by column name, so each name used here must also stand in ZARVO_SCHEDULE_COLUMNS. A new
// field needs both places, and then reaches every SELECT and RETURNING that uses the macro.
ScheduleRow read_schedule_row(const pg::Row& row) {
  ScheduleRow r;
  r.schedule_id = row.get<Uuid>("schedule_id");
  r.workflow_id = row.get<std::optional<Uuid>>("workflow_id");
  r.connector_id = row.get<std::optional<Uuid>>("connector_id");
  r.connector_kind = row.get<std::optional<std::string>>("connector_kind");
  r.user_id = row.get<Uuid>("user_id");
  r.name = row.get<std::string>("name");
  r.cron_expression = row.get<std::string>("cron_expression");
  r.timezone = row.get<std::string>("timezone");
  r.is_active = row.get<bool>("is_active");
  r.require_approval = row.get<bool>("require_approval");
  r.last_run_at = row.get<std::optional<Timestamp>>("last_run_at");
  r.next_run_at = row.get<std::optional<Timestamp>>("next_run_at");
  r.consecutive_failures = row.get<std::int32_t>("consecutive_failures");
  r.max_consecutive_failures = row.get<std::int32_t>("max_consecutive_failures");
  r.run_overrides = stored_json(row, "run_overrides");
  r.currently_running_run_id = row.get<std::optional<Uuid>>("currently_running_run_id");
  r.created_at = row.get<Timestamp>("created_at");
  r.updated_at = row.get<Timestamp>("updated_at");
  r.first_run_at = row.get<std::optional<Timestamp>>("first_run_at");
  r.model_id_override = row.get<std::optional<std::string>>("model_id_override");
  r.end_of_run_row_updates_override = stored_json(row, "end_of_run_row_updates_override");
  r.expected_duration_seconds = row.get<std::optional<std::int32_t>>("expected_duration_seconds");
  return r;
}

WorkflowSchedule schedule_of(const pg::Row& row) {
  return wf::schedule_from_row(read_schedule_row(row));
}

// Validation and next-run computation both parse through here, so they agree on what a five-field
// expression means. A CronError is left to the caller: validate_cron turns it into a bad request,
// compute_next_run into none.
platform::cron::Expression parse_expression(std::string_view expression) {
  return platform::cron::Expression::parse(normalized_cron(expression));
}

// None becomes a typed NULL. On insert that stores NULL; in update_schedule the COALESCE reads it
// as "keep the stored overrides".
pg::Param overrides_param(const std::optional<ScheduleRunOverrides>& overrides) {
  if (!overrides) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(json::serialize(platform::json::write(*overrides)));
}

// None becomes NULL, while an empty list is still written as a JSON value. In update_schedule a
// separate flag decides whether the column is touched at all.
pg::Param row_updates_param(const std::optional<std::vector<wf::EndOfRunRowUpdate>>& updates) {
  if (!updates) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(json::serialize(platform::json::write(*updates)));
}

// The model override to store: trimmed, none when nothing is left.
std::optional<std::string> trimmed_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const auto trimmed = platform::text::trim(*model);
  // A blank text such as "  " counts as no override, so in update_schedule it clears the stored
  // model just as an explicit null does.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// None passes; 0 and negative numbers are a bad request.
void check_duration(const std::optional<std::int32_t>& seconds) {
  if (seconds && *seconds <= 0) throw AppError::bad_request("expected_duration_seconds must be > 0");
}

// What a schedule's overrides are checked against: the workflow's input facts.
struct WorkflowFacts {
  // Null when the column is NULL or unreadable; input_type_ids then yields an empty list.
  json::value input_entity_type_ids;
  std::vector<std::string> accepted_input_kinds;
  // None and an empty list are treated alike by the folder check: both fall back to the user's
  // default roots.
  std::optional<std::vector<std::string>> allowed_fs_roots;
};

// None stands for a workflow that does not exist or belongs to another user. Without a workflow id
// the comparison is with NULL, which matches no row, so a connector schedule gives none as well;
// create_schedule treats none as an error, update_schedule as nothing to check against.
std::optional<WorkflowFacts> load_workflow_facts(pg::Pool& pool, const std::optional<Uuid>& workflow_id,
                                                 const Uuid& user_id) {
  const auto row = with_schedule_db_errors([&] {
    return pool
        .exec(
            "SELECT input_entity_type_ids, accepted_input_kinds, allowed_fs_roots FROM unified_workflows "
            "WHERE workflow_id = $1 AND user_id = $2",
            {pg::uuid(workflow_id), pg::uuid(user_id)})
        .maybe_one();
  });
  if (!row) return std::nullopt;
  WorkflowFacts facts;
  facts.input_entity_type_ids = stored_json(*row, "input_entity_type_ids").value_or(json::value());
  facts.accepted_input_kinds = row->get<std::vector<std::string>>("accepted_input_kinds");
  facts.allowed_fs_roots = row->get<std::optional<std::vector<std::string>>>("allowed_fs_roots");
  return facts;
}

// The workflow's input types as UUIDs; empty when the value is not an array of UUID texts.
std::vector<Uuid> input_type_ids(const json::value& value) {
  std::vector<Uuid> ids;
  if (!value.is_array()) return ids;
  for (const auto& element : value.as_array()) {
    if (!element.is_string()) return {};
    auto id = Uuid::parse(std::string_view(element.as_string()));
    // One bad element discards the ids already collected, so the result is either the complete
    // list or empty.
    if (!id) return {};
    ids.push_back(*id);
  }
  return ids;
}

// The table that holds connectors of a kind; the kinds are the two fixed texts.
std::string_view connector_table(std::string_view kind) {
  // A table name cannot be a bound parameter, so check_connector joins this result into its SQL
  // text. That works only because the result is one of two literals and never the caller's text;
  // keep it so when adding a kind.
  return kind == "browser" ? "browser_connectors" : "api_connectors";
}

// Throws a bad request unless the user owns a connector with this id in the table of its kind. The
// table is looked up first, because to_regclass gives NULL for a missing table where a SELECT from
// it would raise a database error.
void check_connector(pg::Pool& pool, const Uuid& connector_id, std::string_view kind, const Uuid& user_id) {
  const std::string table(connector_table(kind));
  const bool found = with_schedule_db_errors([&] {
    // Connectors of a kind that this installation does not have yet cannot be named.
    if (pool.exec("SELECT to_regclass($1) IS NOT NULL", {pg::text(table)}).one().get<bool>(0) == false)
      return false;
    return !pool.exec("SELECT connector_id FROM " + table + " WHERE connector_id = $1 AND user_id = $2",
                      {pg::uuid(connector_id), pg::uuid(user_id)})
                .empty();
  });
  if (!found) throw AppError::bad_request("ApiConnector not found");
}

}  // namespace

std::string default_tz() {
  return "UTC";
}

// Blank text and "utc" in any letter case give UTC without a zone lookup; other names are looked
// up after trimming. The error quotes the name as it was passed in, blanks included.
platform::cron::Zone parse_timezone(std::string_view name) {
  const auto trimmed = platform::text::trim(name);
  // The cast to unsigned char is required: std::tolower is undefined for a negative char, which
  // bytes of non-ASCII text can be.
  const auto is_utc = trimmed.size() == 3 && std::tolower(static_cast<unsigned char>(trimmed[0])) == 'u' &&
                      std::tolower(static_cast<unsigned char>(trimmed[1])) == 't' &&
                      std::tolower(static_cast<unsigned char>(trimmed[2])) == 'c';
  if (trimmed.empty() || is_utc) return platform::cron::Zone::utc();
  if (auto zone = platform::cron::Zone::locate(trimmed)) return *zone;
  throw AppError::bad_request("Invalid timezone '" + std::string(name) + "' (expected IANA id)");
}

std::string normalized_cron(std::string_view expression) {
  std::size_t fields = 0;
  bool in_field = false;
  for (const char c : expression) {
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!blank && !in_field) ++fields;
    in_field = !blank;
  }
  if (fields == 5) return "0 " + std::string(expression);
  return std::string(expression);
}

// Throws a bad request for an expression that does not parse or whose firings lie too close
// together. It walks the firings from `now` and keeps the smallest gap rather than the first,
// since gaps can differ: "0,2 * * * *" alternates between 120 and 3480 seconds, and 120 is what
// counts.
platform::cron::Expression validate_cron(std::string_view expression, Timestamp now) {
  std::optional<platform::cron::Expression> parsed;
  try {
    parsed = parse_expression(expression);
  } catch (const platform::cron::CronError& e) {
    throw AppError::bad_request("Invalid cron expression '" + std::string(expression) + "': " + e.what());
  }
  // The smallest distance between consecutive firings of the coming year; the first two always
  // count, so an expression that fires rarely is measured too.
  const auto utc = platform::cron::Zone::utc();
  // The walk has two bounds: this horizon ends it for sparse expressions, and
  // kIntervalCheckFirings ends it for dense ones, which would otherwise take a very large number
  // of steps to cover the whole period.
  const auto horizon = now + std::chrono::days(kIntervalCheckDays);
  auto previous = parsed->next_after(now, utc);
  std::optional<std::int64_t> smallest;
  for (int firings = 1; previous && firings < kIntervalCheckFirings; ++firings) {
    const auto next = parsed->next_after(*previous, utc);
    // `firings` is the number of firings seen before `next`. From the second gap on, a firing past
    // the horizon stops the walk uncounted; the first gap is exempt from that test.
    if (!next || (firings > 1 && *next > horizon)) break;
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(*next - *previous).count();
    if (!smallest || gap < *smallest) smallest = gap;
    // Reached past the horizon only by the first gap. For "0 0 1 1 *" the first two firings are a
    // year apart: the second can lie beyond the horizon, its gap is still recorded above, and the
    // walk ends here.
    if (*next > horizon) break;
    previous = next;
  }
  // With fewer than two firings there is no gap to judge, and the expression is accepted.
  if (smallest && *smallest < kMinIntervalSeconds)
    throw AppError::bad_request("Schedule fires too frequently (" + std::to_string(*smallest) +
                                "s apart). Minimum interval is " + std::to_string(kMinIntervalSeconds) +
                                "s (5 minutes).");
  return *parsed;
}

platform::cron::Expression validate_cron(std::string_view expression) {
  return validate_cron(expression, now_utc());
}

// None covers three cases: a bad expression, a bad zone, and an expression with no further firing.
// Callers that must tell the user which input is wrong therefore call validate_cron or
// parse_timezone beforehand.
std::optional<Timestamp> compute_next_run(std::string_view expression, std::string_view timezone,
                                          Timestamp now) {
  try {
    const auto parsed = parse_expression(expression);
    return parsed.next_after(now, parse_timezone(timezone));
  } catch (const platform::cron::CronError&) {
    return std::nullopt;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<Timestamp> compute_next_run(std::string_view expression, std::string_view timezone) {
  return compute_next_run(expression, timezone, now_utc());
}

// Throws a bad request at the first override that does not fit the workflow, and returns quietly
// otherwise. Which checks run depends on the input kind: explicit rows are not checked here, row
// queries are checked against their entity types, and folder input against the accepted kinds, the
// read roots and the scope filters.
void validate_overrides_against_workflow(pg::Pool& pool, const ScheduleRunOverrides& overrides,
                                         const json::value& input_entity_type_ids,
                                         const std::vector<std::string>& accepted_input_kinds,
                                         const Uuid& user_id,
                                         const std::optional<std::vector<std::string>>& allowed_fs_roots) {
  const auto& input = overrides.input;
  switch (input.kind) {
    case wf::RunInputSpec::Kind::Rows:
      return;
    case wf::RunInputSpec::Kind::RowQuery: {
      const auto allowed = input_type_ids(input_entity_type_ids);
      for (const auto& [type_id, query] : input.queries) {
        // An empty list restricts nothing. Each query must still name an entity type that the
        // lookup below finds for this user, and must pass that type's field checks.
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), type_id) == allowed.end())
          throw AppError::bad_request("Query targets entity type " + type_id.str() +
                                      ", which is not an input of this workflow.");
        const auto type = entity_type_service::get_entity_type(pool, type_id, user_id);
        schedule_query_service::validate(query, type);
      }
      return;
    }
    case wf::RunInputSpec::Kind::Folder: {
      if (std::find(accepted_input_kinds.begin(), accepted_input_kinds.end(), "files") ==
          accepted_input_kinds.end())
        throw AppError::bad_request(
            "Folder override is only valid for workflows whose accepted_input_kinds includes 'files'.");
      // A fixed selection would freeze the files at the time the schedule was saved, while a
      // schedule has to apply its filter afresh at each firing.
      if (input.selected_files)
        throw AppError::bad_request(
            "selected_files is not valid for scheduled runs — a schedule must re-evaluate its filter on "
            "every "
            "tick.");
      // The workflow's own roots win. Only when it has none are the user's defaults read, and when
      // those are missing or empty too, the schedule is refused now instead of being saved with no
      // folder it may read.
      if (!allowed_fs_roots || allowed_fs_roots->empty()) {
        const auto defaults = with_schedule_db_errors(
            [&] { return user_agent_defaults_service::get_default_fs_roots(pool, user_id); });
        if (!defaults || defaults->empty())
          throw AppError::bad_request(
              "No read allowlist configured for scheduled folder runs. Set one on this workflow's "
              "Permissions, "
              "or set a default in Settings → Agent defaults.");
      }
      const auto& scope = input.scope;
      if (scope.frontmatter_query) {
        // validate returns the fault's text instead of throwing, so it is turned into a bad
        // request here.
        if (auto fault = scope.frontmatter_query->validate()) throw AppError::bad_request(*fault);
      }
      if (scope.extensions) {
        for (std::size_t i = 0; i < scope.extensions->size(); ++i) {
          const auto& entry = (*scope.extensions)[i];
          // The index in the message counts from 0: a fault in the second entry is reported at
          // extensions[1].
          const std::string at = "Folder override extensions[" + std::to_string(i) + "]";
          if (platform::text::trim(entry).empty()) throw AppError::bad_request(at + ": must not be empty");
          if (entry.starts_with('.'))
            throw AppError::bad_request(at + " (" + wf::debug_string(entry) + "): drop the leading '.'");
        }
      }
      if (scope.include_glob && !scope.include_glob->empty()) {
        try {
          // Compiled only to provoke a GlobError; the result is dropped. An absent or empty glob
          // is not compiled.
          platform::glob::Glob::compile(*scope.include_glob);
        } catch (const platform::glob::GlobError& e) {
          throw AppError::bad_request("Folder override include_glob " +
                                      wf::debug_string(*scope.include_glob) + ": " + e.what());
        }
      }
      return;
    }
  }
}

// The name, cron and zone checks need no database and run first. They also matter for the next
// step: once both texts are known to be good, a missing next_run_at can only mean that the
// expression has no further firing.
WorkflowSchedule create_schedule(pg::Pool& pool, const Uuid& user_id, const CreateScheduleRequest& request) {
  const std::string name(platform::text::trim(request.name));
  if (name.empty()) throw AppError::bad_request("Schedule name is required.");
  validate_cron(request.cron_expression);
  parse_timezone(request.timezone);

  const auto now = now_utc();
  auto next_run_at = compute_next_run(request.cron_expression, request.timezone, now);
  // A first run in the future replaces the cron firing. At 10:00 an hourly expression gives 11:00,
  // but a first run set for 09:00 tomorrow makes next_run_at 09:00 tomorrow. A first run in the
  // past is stored yet does not move the next firing.
  if (request.first_run_at && *request.first_run_at > now) next_run_at = request.first_run_at;

  // Equal flags mean that both targets or neither were given. Past this check exactly one is set,
  // which is what makes the dereference of connector_id in the else branch below valid.
  if (request.workflow_id.has_value() == request.connector_id.has_value())
    throw AppError::bad_request("A schedule must target exactly one of workflow_id or connector_id.");
  // Stays none for a workflow schedule, whose connector_kind is then stored as NULL. A connector
  // without a stated kind counts as "api".
  std::optional<std::string> kind;
  if (request.connector_id) {
    kind = request.connector_kind.value_or("api");
    if (*kind != "api" && *kind != "browser")
      throw AppError::bad_request("Unsupported connector_kind '" + *kind +
                                  "' — expected 'api' or 'browser'.");
  }

  if (request.workflow_id) {
    const auto facts = load_workflow_facts(pool, request.workflow_id, user_id);
    if (!facts) throw AppError::bad_request("Workflow not found");
    if (request.run_overrides)
      validate_overrides_against_workflow(pool, *request.run_overrides, facts->input_entity_type_ids,
                                          facts->accepted_input_kinds, user_id, facts->allowed_fs_roots);
  } else {
    check_connector(pool, *request.connector_id, *kind, user_id);
  }

  const auto model = trimmed_model(request.model_id_override);
  check_duration(request.expected_duration_seconds);

  // The values are bound by position: the 15 parameters must keep the order of the column list, so
  // a new column goes at the same place in both.
  const auto row = with_schedule_db_errors([&] {
    return pool
        .exec(
            "INSERT INTO workflow_schedules (workflow_id, connector_id, connector_kind, user_id, name, "
            "cron_expression, timezone, require_approval, next_run_at, run_overrides, first_run_at, "
            "model_id_override, end_of_run_row_updates_override, expected_duration_seconds, is_active) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
            "RETURNING " ZARVO_SCHEDULE_COLUMNS,
            {pg::uuid(request.workflow_id), pg::uuid(request.connector_id), pg::text(kind), pg::uuid(user_id),
             pg::text(name), pg::text(request.cron_expression), pg::text(request.timezone),
             pg::boolean(request.require_approval), pg::timestamptz(next_run_at),
             overrides_param(request.run_overrides), pg::timestamptz(request.first_run_at), pg::text(model),
             row_updates_param(request.end_of_run_row_updates_override),
             request.expected_duration_seconds ? pg::int4(*request.expected_duration_seconds)
                                               : pg::null(pg::oid::kInt4),
             pg::boolean(request.is_active)})
        .one();
  });
  return schedule_of(row);
}

// Throws "not found" both for an unknown id and for a schedule of another user, so the answer does
// not reveal that the id exists.
WorkflowSchedule get_schedule(pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id) {
  const auto row = with_schedule_db_errors([&] {
    return pool
        .exec("SELECT " ZARVO_SCHEDULE_COLUMNS
              " FROM workflow_schedules WHERE schedule_id = $1 AND user_id = $2",
              {pg::uuid(schedule_id), pg::uuid(user_id)})
        .maybe_one();
  });
  if (!row) throw AppError::not_found("not found");
  return schedule_of(*row);
}

std::vector<WorkflowSchedule> list_schedules(pg::Pool& pool, const Uuid& user_id) {
  const auto rows = with_schedule_db_errors([&] {
    return pool.exec("SELECT " ZARVO_SCHEDULE_COLUMNS
                     " FROM workflow_schedules WHERE user_id = $1 ORDER BY created_at DESC",
                     {pg::uuid(user_id)});
  });
  std::vector<WorkflowSchedule> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const auto& row : rows) out.push_back(schedule_of(row));
  return out;
}

// Fields absent from the request keep their stored value. Checks that need no stored row run
// first; the row is then loaded to report "not found" and to learn which workflow new overrides
// must fit. The cron and zone in that copy are not used for the next firing, since they may change
// before the write.
WorkflowSchedule update_schedule(pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id,
                                 const UpdateScheduleRequest& request) {
  if (request.cron_expression) validate_cron(*request.cron_expression);
  if (request.timezone) parse_timezone(*request.timezone);
  std::optional<std::string> name;
  if (request.name) {
    name = std::string(platform::text::trim(*request.name));
    if (name->empty()) throw AppError::bad_request("Schedule name cannot be empty.");
  }
  const auto stored = get_schedule(pool, user_id, schedule_id);

  const bool timing_changed =
      request.cron_expression.has_value() || request.timezone.has_value() || request.first_run_at.has_value();

  if (request.run_overrides) {
    if (const auto facts = load_workflow_facts(pool, stored.workflow_id, user_id))
      validate_overrides_against_workflow(pool, *request.run_overrides, facts->input_entity_type_ids,
                                          facts->accepted_input_kinds, user_id, facts->allowed_fs_roots);
  }

  std::optional<std::string> model;
  // The outer optional says whether the request names the field, the inner one holds its value.
  // Named without a value leaves `model` none, which the statement writes as NULL because $13 is
  // true.
  if (request.model_id_override && *request.model_id_override)
    model = trimmed_model(**request.model_id_override);
  std::optional<std::vector<wf::EndOfRunRowUpdate>> row_updates;
  if (request.end_of_run_row_updates_override) row_updates = *request.end_of_run_row_updates_override;
  std::optional<std::int32_t> duration;
  if (request.expected_duration_seconds) duration = *request.expected_duration_seconds;
  check_duration(duration);
  std::optional<Timestamp> first_run_at;
  if (request.first_run_at) first_run_at = *request.first_run_at;

  // A new next firing only when the timing changed; the first-run anchor wins in the statement
  // itself while the schedule has never fired, so a firing booked meanwhile is seen.
  auto write = [&](auto& db, const std::optional<Timestamp>& cron_next) {
    // COALESCE columns treat NULL as "not given" and cannot be cleared. Those with a flag ($11,
    // $13, $15, $17) can: a true flag writes the value beside it, even NULL. Expressions in SET
    // read the row as it was before the update, so failures are reset only when a paused schedule
    // is switched on, not when true is sent for an active one. With changed timing, next_run_at
    // takes a future first run if the schedule never fired, else $9, else its old value.
    return db
        .exec(
            "UPDATE workflow_schedules SET name = COALESCE($3, name), "
            "cron_expression = COALESCE($4, cron_expression), timezone = COALESCE($5, timezone), "
            "consecutive_failures = CASE WHEN $6 AND NOT is_active THEN 0 ELSE consecutive_failures END, "
            "is_active = COALESCE($6, is_active), require_approval = COALESCE($7, require_approval), "
            "next_run_at = CASE WHEN $8 THEN COALESCE(CASE WHEN last_run_at IS NULL AND "
            "(CASE WHEN $11 THEN $12 ELSE first_run_at END) > now() "
            "THEN (CASE WHEN $11 THEN $12 ELSE first_run_at END) END, $9, next_run_at) ELSE next_run_at END, "
            "run_overrides = COALESCE($10, run_overrides), "
            "first_run_at = CASE WHEN $11 THEN $12 ELSE first_run_at END, "
            "model_id_override = CASE WHEN $13 THEN $14 ELSE model_id_override END, "
            "end_of_run_row_updates_override = CASE WHEN $15 THEN $16 ELSE end_of_run_row_updates_override "
            "END, "
            "expected_duration_seconds = CASE WHEN $17 THEN $18 ELSE expected_duration_seconds END, "
            "updated_at = now() WHERE schedule_id = $1 AND user_id = $2 RETURNING " ZARVO_SCHEDULE_COLUMNS,
            {pg::uuid(schedule_id), pg::uuid(user_id), pg::text(name), pg::text(request.cron_expression),
             pg::text(request.timezone), pg::boolean(request.is_active),
             pg::boolean(request.require_approval), pg::boolean(timing_changed), pg::timestamptz(cron_next),
             overrides_param(request.run_overrides), pg::boolean(request.first_run_at.has_value()),
             pg::timestamptz(first_run_at), pg::boolean(request.model_id_override.has_value()),
             pg::text(model), pg::boolean(request.end_of_run_row_updates_override.has_value()),
             row_updates_param(row_updates), pg::boolean(request.expected_duration_seconds.has_value()),
             duration ? pg::int4(*duration) : pg::null(pg::oid::kInt4)})
        .maybe_one();
  };
  const auto row = with_schedule_db_errors([&]() -> std::optional<pg::Row> {
    // $8 is false in this case, so $9 is never read and a single statement without a transaction
    // is enough.
    if (!timing_changed) return write(pool, std::nullopt);
    // The next firing is counted from the expression and zone that end up stored: the row stays
    // locked from the read of the timing the body leaves alone to the write, so a change of the
    // other half at the same time is not combined with a next firing computed without it.
    auto tx = pool.begin();
    const auto timing = tx.exec(
                              "SELECT cron_expression, timezone FROM workflow_schedules "
                              "WHERE schedule_id = $1 AND user_id = $2 FOR UPDATE",
                              {pg::uuid(schedule_id), pg::uuid(user_id)})
                            .maybe_one();
    // The row vanished after get_schedule read it. Nothing has been written, and the empty result
    // becomes "not found" below.
    if (!timing) return std::nullopt;
    // Each half comes from the request if given, otherwise from the locked row. A request that
    // changes only the timezone is thus computed with the expression stored at this moment. The
    // positions 0 and 1 follow the SELECT above.
    auto written = write(tx, compute_next_run(request.cron_expression.value_or(timing->get<std::string>(0)),
                                              request.timezone.value_or(timing->get<std::string>(1))));
    tx.commit();
    return written;
  });
  if (!row) throw AppError::not_found("not found");
  return schedule_of(*row);
}

// Matching no row is not an error, so deleting the same schedule twice succeeds both times.
void delete_schedule(pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id) {
  with_schedule_db_errors([&] {
    pool.exec("DELETE FROM workflow_schedules WHERE schedule_id = $1 AND user_id = $2",
              {pg::uuid(schedule_id), pg::uuid(user_id)});
  });
}

// Switching off only clears is_active, which is enough to keep the row out of get_due_schedules.
// Switching on also resets the failure count and books a new next firing.
WorkflowSchedule toggle_schedule(pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id) {
  return with_schedule_db_errors([&] {
    // The row stays locked from the read to the write, so two toggles at once flip it twice and a
    // firing booked meanwhile waits instead of being overwritten.
    auto tx = pool.begin();
    const auto found = tx.exec("SELECT " ZARVO_SCHEDULE_COLUMNS
                               " FROM workflow_schedules WHERE schedule_id = $1 AND user_id = $2 FOR UPDATE",
                               {pg::uuid(schedule_id), pg::uuid(user_id)})
                           .maybe_one();
    if (!found) throw AppError::not_found("not found");
    const auto stored = read_schedule_row(*found);
    pg::Result result;
    if (stored.is_active) {
      result = tx.exec(
          "UPDATE workflow_schedules SET is_active = false, updated_at = now() "
          "WHERE schedule_id = $1 AND user_id = $2 RETURNING " ZARVO_SCHEDULE_COLUMNS,
          {pg::uuid(schedule_id), pg::uuid(user_id)});
    } else {
      const auto now = now_utc();
      // Counted afresh from now: a next_run_at left from before the pause may lie in the past, and
      // get_due_schedules would pick the schedule up the moment it became active.
      auto next = compute_next_run(stored.cron_expression, stored.timezone, now);
      // The same rule as in update_schedule: a first run still ahead wins over the cron firing,
      // but only while the schedule has never fired.
      if (!stored.last_run_at && stored.first_run_at && *stored.first_run_at > now)
        next = stored.first_run_at;
      result = tx.exec(
          "UPDATE workflow_schedules SET is_active = true, consecutive_failures = 0, "
          "next_run_at = $3, updated_at = now() WHERE schedule_id = $1 AND user_id = $2 "
          "RETURNING " ZARVO_SCHEDULE_COLUMNS,
          {pg::uuid(schedule_id), pg::uuid(user_id), pg::timestamptz(next)});
    }
    // The row is converted before the commit, so a failure while reading it throws with the change
    // still uncommitted.
    auto schedule = schedule_of(result.one());
    tx.commit();
    return schedule;
  });
}

// Clears the claim whether or not one is set, which lets get_due_schedules return the schedule
// again once it is active and due. The run itself is not touched.
WorkflowSchedule release_claim(pg::Pool& pool, scheduler_events::SchedulerEventRing& events,
                               const Uuid& user_id, const Uuid& schedule_id) {
  const auto row = with_schedule_db_errors([&] {
    return pool
        .exec(
            "UPDATE workflow_schedules SET currently_running_run_id = NULL, updated_at = now() "
            "WHERE schedule_id = $1 AND user_id = $2 RETURNING " ZARVO_SCHEDULE_COLUMNS,
            {pg::uuid(schedule_id), pg::uuid(user_id)})
        .maybe_one();
  });
  if (!row) throw AppError::not_found("not found");
  // Recorded only after a row was updated, so an unknown schedule leaves no event.
  events.record(wf::SchedulerEventKind::NextAdvanced, schedule_id, std::nullopt, "claim manually released");
  return schedule_of(*row);
}

// Reports faults in the answer's error text instead of throwing: an empty expression first, then a
// bad zone, then the expression. The minimum interval of validate_cron is not applied here.
PreviewNextRunResponse preview_next_run(const PreviewNextRunRequest& request) {
  PreviewNextRunResponse answer;
  const std::string expression(platform::text::trim(request.cron_expression));
  if (expression.empty()) {
    answer.error = "Cron expression is empty";
    return answer;
  }
  const std::string zone = request.timezone.value_or("UTC");
  try {
    // Called only for its error. compute_next_run would swallow a bad zone, and the answer would
    // then blame the cron expression.
    parse_timezone(zone);
  } catch (const AppError& e) {
    answer.error = e.text();
    return answer;
  }
  answer.next_run_at = compute_next_run(expression, zone);
  // An expression that parses but has no further firing gets this text as well, since both arrive
  // here as none.
  if (!answer.next_run_at) answer.error = "Invalid cron expression";
  return answer;
}

// Returns the active, unclaimed schedules of all users whose time has come, the longest overdue
// first. It only reads and claims nothing, so a second call returns the same rows until a claim, a
// new next_run_at or a pause removes them. A NULL next_run_at is never due, because comparing it
// with now() is not true.
std::vector<WorkflowSchedule> get_due_schedules(pg::Pool& pool) {
  std::vector<WorkflowSchedule> due;
  try {
    for (const auto& row :
         pool.exec("SELECT " ZARVO_SCHEDULE_COLUMNS " FROM workflow_schedules WHERE is_active = true AND "
                   "currently_running_run_id IS NULL AND next_run_at <= now() ORDER BY "
                   "next_run_at ASC"))
      due.push_back(schedule_of(row));
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "Failed to fetch due schedules: {}", e.what());
    // Schedules already collected are dropped too, so one row that cannot be read makes the whole
    // call return an empty list.
    return {};
  }
  return due;
}

// Releases claims whose run is no longer pending or running, and returns how many were cleared.
// Without this a claim left behind by an ended run would keep its schedule out of
// get_due_schedules for good.
std::int64_t sweep_orphaned_running_flags(pg::Pool& pool) {
  try {
    // Nothing to clear before the schedule and run tables exist.
    if (pool.exec("SELECT to_regclass('workflow_schedules') IS NULL OR to_regclass('unified_workflow_runs') "
                  "IS NULL")
            .one()
            .get<bool>(0))
      return 0;
    // A claim on a pending or running run is kept. One whose run has another status, or whose run
    // row is gone, is cleared, since neither is in the subquery's list.
    auto result = pool.exec(
        "UPDATE workflow_schedules SET currently_running_run_id = NULL WHERE currently_running_run_id IS NOT "
        "NULL "
        "AND currently_running_run_id NOT IN ( SELECT run_id FROM unified_workflow_runs WHERE status IN "
        "('pending', 'running') )");
    const auto n = result.rows_affected();
    if (n > 0)
      platform::log::info(kTarget, "[scheduler] Cleared {} stale currently_running_run_id flag(s) on startup",
                          n);
    return n;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::schedule_service
#undef ZARVO_SCHEDULE_COLUMNS
