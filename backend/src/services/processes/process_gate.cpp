/*
 * Admits background processes to a limited number of run slots and keeps a database row for each
 * one. A process is inserted as queued, and acquire waits until a slot is free and, when
 * priorities are on, until its row heads the queue; it then marks the row running and returns a
 * permit. Releasing the permit frees the slot at once and leaves the final status to a writer
 * thread. Two counters under one mutex tie this together: one wakes sleeping waiters, the other
 * tells them that a cached view of the queue is stale. Code that changes rows outside the gate
 * must therefore call wake_all for waiters to notice. Before a permit is returned, a change
 * between LLM and embedding work may unload the previous model from a local server.
 */
#include "services/processes/process_gate.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "database_errors.hpp"
#include "error.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "services/owned_rows.hpp"
#include "services/retrieval/rag_settings_service.hpp"

namespace zarvo_backend::services::process_gate {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using platform::Uuid;

ZARVO_JSON_RECORD_IMPL(ProcessRecord)
ZARVO_JSON_RECORD_IMPL(ProcessGateSettings)
ZARVO_JSON_RECORD_IMPL(UpdateProcessGateSettings, .all_default = true)
ZARVO_JSON_RECORD_IMPL(ProcessWorkflowRunSession)
ZARVO_JSON_RECORD_IMPL(ProcessWorkflowRun)

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::process_gate";

// Indexed by the numeric value of ProcessKind, so the order here must follow the enum. The texts
// are stored in the kind column and kRecordSelect compares against 'conversation', so renaming one
// breaks existing rows.
constexpr std::array<std::string_view, 7> kKindTexts = {
    "conversation", "workflow_run", "transform",        "rag_indexing",
    "smart_ingest", "extract",      "spatial_indexing",
};

// A guarded UPDATE of one row: whether it changed the row.
bool changed(pg::Pool& pool, std::string_view sql, std::initializer_list<pg::Param> params) {
  // False covers both a missing row and a row whose status did not match the WHERE clause; callers
  // cannot tell the two apart from this result.
  return with_database_errors([&] { return pool.exec(sql, params).rows_affected() > 0; });
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A request that names a model with keep_alive 0 and carries no prompt makes an Ollama server drop
// that model from memory.
std::string unload_body(const std::string& model) {
  return boost::json::serialize(boost::json::object{{"model", model}, {"keep_alive", 0}});
}

// Without an endpoint from here, unload_llm falls back to kDefaultModelServer. The function has
// this shape so that it can be stored in Unloading and replaced through the gate's options.
std::optional<std::string> configured_llm_endpoint(pg::Pool&) {
  return std::nullopt;
}

EmbeddingSettings stored_embedding_settings(pg::Pool& pool) {
  auto settings = rag_settings_service::get_settings(pool);
  return {std::move(settings.provider), std::move(settings.model), std::move(settings.endpoint_url)};
}

}  // namespace

// A value outside the table throws std::out_of_range instead of reading past the array.
std::string_view kind_text(ProcessKind kind) {
  return kKindTexts.at(static_cast<std::size_t>(kind));
}

// Inverse of kind_text. The match is exact and case-sensitive, and an unknown text gives nullopt.
std::optional<ProcessKind> kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<ProcessKind>(i);
  return std::nullopt;
}

std::string_view model_type_text(ModelType type) {
  return type == ModelType::Embedding ? "embedding" : "llm";
}

// Any text other than "embedding" reads as Llm, so this does not reject unknown values.
ModelType model_type_from_text(std::string_view text) {
  return text == "embedding" ? ModelType::Embedding : ModelType::Llm;
}

// Smaller numbers go first: a conversation (1) overtakes every other kind (10) in the queue.
// enqueue uses this only when the caller passes no priority.
std::int32_t priority_of(ProcessKind kind) {
  return kind == ProcessKind::Conversation ? 1 : 10;
}

ModelType model_type_of(ProcessKind kind) {
  return kind == ProcessKind::RagIndexing ? ModelType::Embedding : ModelType::Llm;
}

// Has no WHERE clause, so each caller appends its own using the alias p. The LEFT JOIN keeps
// processes that have no matching session; for them, and for kinds other than conversation,
// parent_object_id is NULL.
const std::string_view kRecordSelect =
    "SELECT p.process_id, p.user_id, p.kind, p.status, p.object_id, p.label, p.priority, p.model_type, "
    "p.model_name, p.enqueued_at, p.started_at, p.stopped_at, p.error, p.detail, "
    "s.parent_session_id AS parent_object_id FROM processes p "
    "LEFT JOIN agent_sessions s ON p.kind = 'conversation' AND s.session_id = p.object_id";

// Reads columns by name, so it fits any query built on kRecordSelect. A column renamed or dropped
// there must change here too.
ProcessRecord record_from_row(const pg::Row& row) {
  ProcessRecord r;
  r.process_id = row.get<Uuid>("process_id");
  r.user_id = row.get<Uuid>("user_id");
  r.kind = row.get<std::string>("kind");
  r.status = row.get<std::string>("status");
  r.object_id = row.get<std::optional<Uuid>>("object_id");
  r.label = row.get<std::string>("label");
  r.priority = row.get<std::int32_t>("priority");
  r.model_type = row.get<std::string>("model_type");
  r.model_name = row.get<std::optional<std::string>>("model_name");
  r.enqueued_at = row.get<pg::Timestamp>("enqueued_at");
  r.started_at = row.get<std::optional<pg::Timestamp>>("started_at");
  r.stopped_at = row.get<std::optional<pg::Timestamp>>("stopped_at");
  r.error = row.get<std::optional<std::string>>("error");
  // The JSON arrives as text and is parsed here; a NULL leaves the field at its default.
  if (auto detail = row.get<std::optional<std::string>>("detail")) r.detail = boost::json::parse(*detail);
  r.parent_object_id = row.get<std::optional<Uuid>>("parent_object_id");
  return r;
}

ProcessGateSettings settings_from_row(const pg::Row& row) {
  ProcessGateSettings s;
  s.concurrency_limit = row.get<std::int32_t>("concurrency_limit");
  s.priority_enabled = row.get<bool>("priority_enabled");
  s.history_ttl_minutes = row.get<std::int32_t>("history_ttl_minutes");
  s.default_row_concurrency = boost::json::parse(row.get<std::string>("default_row_concurrency"));
  return s;
}

// The settings live in a single row with id 1, which has to exist before this is called.
ProcessGateSettings get_settings(pg::Pool& pool) {
  return with_database_errors([&] {
    return settings_from_row(pool.exec("SELECT concurrency_limit, priority_enabled, history_ttl_minutes, "
                                       "default_row_concurrency FROM process_gate_settings WHERE id = 1")
                                 .one());
  });
}

// A process that belongs to another user gives the same "not found" as one that does not exist, so
// the answer does not reveal that the id is in use.
void verify_ownership(pg::Pool& pool, const Uuid& process_id, const Uuid& user_id) {
  bool found = with_database_errors([&] {
    return !pool.exec("SELECT process_id FROM processes WHERE process_id = $1 AND user_id = $2",
                      {pg::uuid(process_id), pg::uuid(user_id)})
                .empty();
  });
  if (!found) throw AppError::not_found("not found");
}

// Returns the user's live processes plus the finished ones still inside the history window. With a
// window of 30 minutes, $2 is the text '30', joined to ' minutes' to form the interval. Finished
// rows sort last; within one status the lower priority number comes first, then the earlier
// enqueue time.
std::vector<ProcessRecord> list_for_user(pg::Pool& pool, const Uuid& user_id) {
  const auto settings = get_settings(pool);
  return with_database_errors([&] {
    auto rows =
        pool.exec(std::string(kRecordSelect) +
                      " WHERE p.user_id = $1 AND (p.status IN ('queued', 'running', 'paused', 'stopping') "
                      "OR p.stopped_at > now() - ($2 || ' minutes')::interval) "
                      "ORDER BY CASE p.status WHEN 'running' THEN 0 WHEN 'paused' THEN 1 "
                      "WHEN 'stopping' THEN 2 WHEN 'queued' THEN 3 ELSE 4 END, p.priority, p.enqueued_at",
                  {pg::uuid(user_id), pg::text(std::to_string(settings.history_ttl_minutes))});
    std::vector<ProcessRecord> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const auto& row : rows) out.push_back(record_from_row(row));
    return out;
  });
}

ProcessRecord get_for_user(pg::Pool& pool, const Uuid& process_id, const Uuid& user_id) {
  return record_from_row(owned_rows::one(
      pool, std::string(kRecordSelect) + " WHERE p.process_id = $1 AND p.user_id = $2", process_id, user_id));
}

// Finds the most recently started run of the process, with runs that have not started placed last
// and run_id breaking ties. The sessions come from a second query that also filters on the user,
// so the sessions list can be shorter than session_ids.
std::optional<ProcessWorkflowRun> workflow_run_of(pg::Pool& pool, const Uuid& process_id,
                                                  const Uuid& user_id) {
  return with_database_errors([&]() -> std::optional<ProcessWorkflowRun> {
    auto row =
        pool.exec(
                "SELECT r.run_id, r.workflow_id, w.name AS workflow_name, r.status::text AS status, "
                "r.execution_mode::text AS execution_mode, COALESCE(r.session_ids, '{}') AS session_ids, "
                "r.started_at, r.completed_at, r.error_message, r.schedule_id, "
                "r.scheduled_resolved_row_ids::text AS scheduled_resolved_row_ids "
                "FROM unified_workflow_runs r JOIN unified_workflows w ON w.workflow_id = r.workflow_id "
                "WHERE r.process_id = $1 AND r.user_id = $2 "
                "ORDER BY r.started_at DESC NULLS LAST, r.run_id DESC LIMIT 1",
                {pg::uuid(process_id), pg::uuid(user_id)})
            .maybe_one();
    if (!row) return std::nullopt;
    ProcessWorkflowRun run;
    run.run_id = row->get<Uuid>("run_id");
    run.workflow_id = row->get<Uuid>("workflow_id");
    run.workflow_name = row->get<std::string>("workflow_name");
    run.status = row->get<std::string>("status");
    run.execution_mode = row->get<std::string>("execution_mode");
    run.session_ids = row->get<std::vector<Uuid>>("session_ids");
    run.started_at = row->get<std::optional<pg::Timestamp>>("started_at");
    run.completed_at = row->get<std::optional<pg::Timestamp>>("completed_at");
    run.error_message = row->get<std::optional<std::string>>("error_message");
    run.schedule_id = row->get<std::optional<Uuid>>("schedule_id");
    if (auto ids = row->get<std::optional<std::string>>("scheduled_resolved_row_ids"))
      run.scheduled_resolved_row_ids = boost::json::parse(*ids);
    // A run without session ids needs no second query and is returned with an empty sessions list.
    if (run.session_ids.empty()) return run;
    auto sessions = pool.exec(
        "SELECT s.session_id, s.status, s.title, "
        "(SELECT count(*) FROM agent_steps st WHERE st.session_id = s.session_id) AS step_count, "
        "(SELECT max(st.created_at) FROM agent_steps st WHERE st.session_id = s.session_id) AS last_step_at, "
        "(SELECT st.content FROM agent_steps st WHERE st.session_id = s.session_id AND st.step_type = "
        "'error' "
        "ORDER BY st.step_order DESC LIMIT 1) AS last_error "
        "FROM agent_sessions s WHERE s.session_id = ANY($1::uuid[]) AND s.user_id = $2 "
        "ORDER BY s.created_at, s.session_id",
        {pg::uuid_array(run.session_ids), pg::uuid(user_id)});
    for (const auto& s : sessions)
      run.sessions.push_back({s.get<Uuid>("session_id"), s.get<std::string>("status"),
                              s.get<std::optional<std::string>>("title"), s.get<std::int64_t>("step_count"),
                              s.get<std::optional<pg::Timestamp>>("last_step_at"),
                              s.get<std::optional<std::string>>("last_error")});
    return run;
  });
}

// Picks one batch by descending start time when several carry the same process id; nullopt means
// the user has none for it.
std::optional<Uuid> workflow_batch_of(pg::Pool& pool, const Uuid& process_id, const Uuid& user_id) {
  return with_database_errors([&]() -> std::optional<Uuid> {
    auto row = pool.exec(
                       "SELECT batch_id FROM workflow_run_batches WHERE process_id = $1 AND user_id = $2 "
                       "ORDER BY started_at DESC LIMIT 1",
                       {pg::uuid(process_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) return std::nullopt;
    return row->get<Uuid>(0);
  });
}

// Changes the row alone: the slot stays taken until the permit's holder releases it. If the permit
// then ends as done or failed, the writer overwrites 'paused', since its guard spares only
// finished rows.
bool pause_row(pg::Pool& pool, const Uuid& process_id) {
  return changed(pool, "UPDATE processes SET status = 'paused' WHERE process_id = $1 AND status = 'running'",
                 {pg::uuid(process_id)});
}

// Sends a paused or failed process back to the queue with its earlier run's times and error
// cleared. The new enqueued_at places it behind waiting rows of the same priority. A fresh acquire
// is needed for it to run.
bool resume_row(pg::Pool& pool, const Uuid& process_id) {
  return changed(pool,
                 "UPDATE processes SET status = 'queued', enqueued_at = now(), started_at = NULL, "
                 "stopped_at = NULL, error = NULL WHERE process_id = $1 AND status IN ('paused', 'failed')",
                 {pg::uuid(process_id)});
}

// A queued process has nothing to wind down, so it ends failed at once; a running one becomes
// 'stopping' until its permit's outcome is written. SQL evaluates all the CASE expressions against
// the old row, so they agree on the old status whatever their order. A paused or finished row is
// left alone and gives false.
bool stop_row(pg::Pool& pool, const Uuid& process_id) {
  return changed(pool,
                 "UPDATE processes SET "
                 "status = CASE status WHEN 'queued' THEN 'failed' ELSE 'stopping' END, "
                 "stopped_at = CASE status WHEN 'queued' THEN now() ELSE stopped_at END, "
                 "error = CASE status WHEN 'queued' THEN $2 ELSE error END "
                 "WHERE process_id = $1 AND status IN ('queued', 'running')",
                 {pg::uuid(process_id), pg::text(kRemovedFromQueueText)});
}

// Ends a row in any unfinished status, paused and stopping included, but frees no slot. When the
// permit is released later, the writer's status guard keeps this 'failed' and its error text.
bool stop_immediately_row(pg::Pool& pool, const Uuid& process_id) {
  return changed(pool,
                 "UPDATE processes SET status = 'failed', stopped_at = now(), error = $2 "
                 "WHERE process_id = $1 AND status NOT IN ('done', 'failed')",
                 {pg::uuid(process_id), pg::text(kStoppedImmediatelyText)});
}

// Does not check who owns the process; callers acting for a user need verify_ownership or a query
// that filters on the user.
std::optional<KindAndObject> kind_and_object(pg::Pool& pool, const Uuid& process_id) {
  auto row = with_database_errors([&] {
    return pool.exec("SELECT kind, object_id FROM processes WHERE process_id = $1", {pg::uuid(process_id)})
        .maybe_one();
  });
  if (!row) return std::nullopt;
  return KindAndObject{row->get<std::string>("kind"), row->get<std::optional<Uuid>>("object_id")};
}

// Judges the text of the URL and does no name lookup, so a host name other than localhost is
// refused even if it resolves to 127.0.0.1. A scheme is required: "localhost:11434" parses with
// "localhost" as its scheme and no authority, and gives false.
bool is_loopback_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // The parser stops an IPv4 host early and reads the rest as a path
  // ("http://127.0.0.1.example.com"): after an authority a path starts with '/'.
  if (!parsed || !parsed->has_authority() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/')))
    return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = parsed->host_name();
      // Host names ignore case, so "LOCALHOST" has to match. Taking unsigned char matters because
      // std::tolower is undefined for negative char values.
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
      return host == "localhost";
    }
    default:
      return false;
  }
}

// Builds the callbacks the gate uses outside tests or custom options. One timeout value serves as
// the connect limit here and, passed in by the unload functions, as the limit for the request.
Unloading default_unloading() {
  Unloading u;
  u.llm_endpoint = configured_llm_endpoint;
  u.embedding_settings = stored_embedding_settings;
  platform::http_client::Client client({.connect_timeout = u.timeout});
  // The client is captured by value so that the callback stays usable after this function returns.
  // The response is dropped; an exception from the send reaches switch_model, which logs it.
  u.post = [client](const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                    std::stop_token stop) {
    client.send(
        {.method = "POST", .url = url, .headers = {{"content-type", "application/json"}}, .body = body},
        timeout, std::move(stop));
  };
  return u;
}

// ---------------------------------------------------------------------------------------
// Permits

ProcessPermit::ProcessPermit(std::shared_ptr<ProcessGate> gate, std::shared_ptr<pg::Pool> pool,
                             Uuid process_id)
    : gate_(std::move(gate)), pool_(std::move(pool)), process_id_(process_id) {}

// Leaves the source without a gate, so its destructor releases nothing and the slot is given back
// once.
ProcessPermit::ProcessPermit(ProcessPermit&& other) noexcept
    : outcome(other.outcome),
      gate_(std::move(other.gate_)),
      pool_(std::move(other.pool_)),
      process_id_(other.process_id_) {}

// The permit held so far is released before the new one is taken over. Without the self check,
// assigning a permit to itself would give up its own slot.
ProcessPermit& ProcessPermit::operator=(ProcessPermit&& other) noexcept {
  if (this != &other) {
    release();
    outcome = other.outcome;
    gate_ = std::move(other.gate_);
    pool_ = std::move(other.pool_);
    process_id_ = other.process_id_;
  }
  return *this;
}

ProcessPermit::~ProcessPermit() {
  release();
}

// Can be called early and again by the destructor: moving gate_ out makes a second call return at
// once. The local pointer keeps the gate alive through give_back. Set outcome before calling this,
// as it is read here.
void ProcessPermit::release() noexcept {
  if (!gate_) return;
  auto gate = std::move(gate_);
  gate->give_back(std::move(pool_), process_id_, outcome);
}

// ---------------------------------------------------------------------------------------
// The gate

// A waiter in acquire: its row may head the queue while it lives. Leaving wakes the others
// when a permit is free, since the head may have changed.
class ProcessGate::Waiter {
 public:
  // Counts waiters per id because the same process may be awaited more than once. Raising version_
  // makes the cached snapshot stale, so the next look includes this id.
  Waiter(ProcessGate& gate, const Uuid& id) : gate_(gate), id_(id) {
    std::lock_guard lock(gate_.mutex_);
    ++gate_.live_[id_];
    ++gate_.version_;
  }
  ~Waiter() {
    bool permit_free;
    {
      std::lock_guard lock(gate_.mutex_);
      // Drops the id with its last waiter, so that a row nobody is waiting on cannot stay at the
      // head and block the rest.
      if (--gate_.live_[id_] == 0) gate_.live_.erase(id_);
      permit_free = gate_.held_ < gate_.limit_;
    }
    // Without a free permit nobody can move; the next release wakes them.
    if (permit_free) gate_.wake_all();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  ProcessGate& gate_;
  Uuid id_;
};

// A stored limit of 0 or less becomes 1, since with no slots every acquire would wait without end.
// loaded_limit_ keeps the starting value for the comparison in update_settings.
ProcessGate::ProcessGate(std::shared_ptr<pg::Pool> pool, ProcessGateSettings settings, GateOptions options)
    : pool_(std::move(pool)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      loaded_limit_(std::max<std::int32_t>(1, settings_.concurrency_limit)),
      limit_(loaded_limit_) {
  // Started in the body, after the member initializers have run, because the thread uses the
  // mutexes and the queue straight away.
  writer_ = std::thread([this] { write_outcomes(); });
}

// The flag is set under writes_mutex_ so the writer cannot miss it between testing its condition
// and going to sleep. The writer leaves only once the queue is empty, so the join waits until each
// pending outcome has been tried.
ProcessGate::~ProcessGate() {
  {
    std::lock_guard lock(writes_mutex_);
    stopping_ = true;
  }
  writes_ready_.notify_one();
  writer_.join();
}

// Meant for startup, before any process runs: every unfinished row is taken as left over from an
// earlier run and marked failed. Loading a second gate on the same database would fail the rows of
// the first while they are still running.
std::shared_ptr<ProcessGate> ProcessGate::load(std::shared_ptr<pg::Pool> pool, GateOptions options) {
  ProcessGateSettings settings = get_settings(*pool);
  with_database_errors([&] {
    pool->exec(
        "UPDATE processes SET status = 'failed', stopped_at = now(), error = $1 "
        "WHERE status NOT IN ('done', 'failed')",
        {pg::text(kInterruptedText)});
  });
  // The gate has to be owned by a shared_ptr because acquire calls shared_from_this to give each
  // permit its own reference.
  return std::shared_ptr<ProcessGate>(
      new ProcessGate(std::move(pool), std::move(settings), std::move(options)));
}

// Inserts the row and returns its id without waiting; the caller passes the id to acquire to get a
// slot. Until then the row does not hold up others, because look considers only rows that have a
// waiter.
Uuid ProcessGate::enqueue(pg::Pool& pool, const Uuid& user_id, ProcessKind kind,
                          const std::optional<Uuid>& object_id, const std::string& label,
                          const std::optional<std::string>& model_name,
                          const std::optional<boost::json::value>& detail,
                          std::optional<std::int32_t> priority) {
  std::optional<std::string> detail_text;
  if (detail) detail_text = boost::json::serialize(*detail);
  Uuid id = with_database_errors([&] {
    return pool
        .exec(
            "INSERT INTO processes (user_id, kind, status, object_id, label, priority, model_type, "
            "model_name, "
            "detail) VALUES ($1, $2, 'queued', $3, $4, $5, $6, $7, $8) RETURNING process_id",
            {pg::uuid(user_id), pg::text(kind_text(kind)), pg::uuid(object_id), pg::text(label),
             pg::int4(priority.value_or(priority_of(kind))), pg::text(model_type_text(model_type_of(kind))),
             pg::text(model_name), pg::jsonb(detail_text)})
        .one()
        .get<Uuid>(0);
  });
  wake_all();
  return id;
}

// Merges the given fields into the stored settings and applies a new limit to the running gate. A
// body with only concurrency_limit 0 stores 1 and keeps the other values. The row concurrency is
// validated before any lock or transaction, so a bad value changes nothing.
ProcessGateSettings ProcessGate::update_settings(pg::Pool& pool, const UpdateProcessGateSettings& body) {
  std::optional<std::string> row_concurrency;
  if (body.default_row_concurrency) {
    models::workflow::ConcurrencyMode mode;
    try {
      mode = platform::json::read<models::workflow::ConcurrencyMode>(*body.default_row_concurrency);
    } catch (const platform::json::ReadError& e) {
      throw AppError::bad_request("Invalid default_row_concurrency: " + e.message());
    }
    if (auto fault = models::workflow::validate(mode)) throw AppError::bad_request(*fault);
    row_concurrency = boost::json::serialize(*body.default_row_concurrency);
  }
  // Held past the commit until the limit is applied, so that two updates through this gate cannot
  // leave memory with one limit and the database with the other.
  std::lock_guard serial(settings_mutex_);
  ProcessGateSettings stored = with_database_errors([&] {
    auto tx = pool.begin();
    // FOR UPDATE locks the row until the commit; otherwise a concurrent change to a field missing
    // from the body could be overwritten with the older value read here.
    auto current =
        settings_from_row(tx.exec("SELECT concurrency_limit, priority_enabled, history_ttl_minutes, "
                                  "default_row_concurrency FROM process_gate_settings WHERE id = 1 "
                                  "FOR UPDATE")
                              .one());
    auto next = settings_from_row(
        tx.exec("UPDATE process_gate_settings SET concurrency_limit = $1, priority_enabled = $2, "
                "history_ttl_minutes = $3, default_row_concurrency = COALESCE($4, default_row_concurrency) "
                "WHERE id = 1 RETURNING concurrency_limit, priority_enabled, history_ttl_minutes, "
                "default_row_concurrency",
                {pg::int4(std::max(1, body.concurrency_limit.value_or(current.concurrency_limit))),
                 pg::boolean(body.priority_enabled.value_or(current.priority_enabled)),
                 pg::int4(std::max(1, body.history_ttl_minutes.value_or(current.history_ttl_minutes))),
                 pg::jsonb(row_concurrency)})
            .one());
    tx.commit();
    return next;
  });
  // set_limit wakes the waiters itself. If the limit in force already equals the stored one, they
  // are woken only when it differs from the starting limit: started with 2, in force 4, stored 4
  // gives just a wake.
  if (stored.concurrency_limit != limit())
    set_limit(stored.concurrency_limit);
  else if (stored.concurrency_limit != loaded_limit_)
    wake_all();
  return stored;
}

// generation_ ends the waits in acquire, and version_ makes the cached snapshot stale. Both change
// under mutex_, so a waiter about to sleep either sees the new generation or receives the
// notification. Do not call this while holding mutex_.
void ProcessGate::wake_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    ++version_;
  }
  wake_.notify_all();
}

// Lowering the limit takes no permit away. With 4 held and a new limit of 2, three must be
// released before another can be taken.
void ProcessGate::set_limit(std::int32_t limit) {
  {
    std::lock_guard lock(mutex_);
    limit_ = std::max<std::int32_t>(1, limit);
  }
  wake_all();
}

std::int32_t ProcessGate::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t ProcessGate::permits() const {
  std::lock_guard lock(mutex_);
  // After the limit is lowered, held_ can exceed it; the clamp reports 0 instead of a negative
  // number turned into a huge unsigned one.
  return static_cast<std::size_t>(std::max<std::int32_t>(0, limit_ - held_));
}

std::size_t ProcessGate::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, count] : live_) n += static_cast<std::size_t>(count);
  return n;
}

// Checks the version and takes the slot under one lock, so the queue view cannot go stale between
// the two. Moved is tested before Full: it tells the caller to look again at once, while Full
// means wait. Without as_of the version is not checked.
ProcessGate::Take ProcessGate::try_take(std::optional<std::uint64_t> as_of) {
  std::lock_guard lock(mutex_);
  if (as_of && version_ != *as_of) return Take::Moved;
  if (held_ >= limit_) return Take::Full;
  ++held_;
  return Take::Taken;
}

// Does no database work, so releasing a permit never waits for a query. The outcome is queued
// before the slot is freed, and the row may still read 'running' for a moment while another
// process already starts.
void ProcessGate::give_back(const std::shared_ptr<pg::Pool>& pool, const Uuid& process_id,
                            PermitOutcome outcome) {
  {
    std::lock_guard lock(writes_mutex_);
    writes_.push_back({pool, process_id, outcome});
  }
  writes_ready_.notify_one();
  {
    std::lock_guard lock(mutex_);
    --held_;
  }
  // The slot is free now; the writer wakes the waiters again once the outcome is stored.
  wake_all();
}

// Body of the writer thread. It swaps out the whole queue under the lock and runs the updates
// without it, so give_back is not blocked by a slow database.
void ProcessGate::write_outcomes() {
  for (;;) {
    std::deque<OutcomeWrite> batch;
    {
      std::unique_lock lock(writes_mutex_);
      writes_ready_.wait(lock, [&] { return stopping_ || !writes_.empty(); });
      // The wait ends on a stop or on new work, so an empty queue here means the gate is stopping.
      // Work that is still queued is handled first.
      if (writes_.empty()) return;
      batch.swap(writes_);
    }
    for (const auto& w : batch) {
      try {
        // Finished rows are spared in both branches, so a process stopped immediately keeps its
        // error and stop time. A paused outcome sets no stopped_at, as the process may be resumed.
        if (w.outcome == PermitOutcome::Paused) {
          w.pool->exec(
              "UPDATE processes SET status = 'paused' WHERE process_id = $1 "
              "AND status NOT IN ('done', 'failed', 'paused')",
              {pg::uuid(w.process_id)});
        } else {
          w.pool->exec(
              "UPDATE processes SET status = $1, stopped_at = now() WHERE process_id = $2 "
              "AND status NOT IN ('done', 'failed')",
              {pg::text(w.outcome == PermitOutcome::Done ? "done" : "failed"), pg::uuid(w.process_id)});
        }
      } catch (const std::exception& e) {
        // A failed write is logged and not retried; the row keeps its old status. Catching per
        // entry lets the rest of the batch go on and keeps the thread alive.
        platform::log::warn(kTarget, "Outcome of process {} not recorded: {}", w.process_id.str(), e.what());
      }
    }
    wake_all();
  }
}

// Reports the status of one process and which waited-for row heads the queue. Waiters share one
// snapshot per version and pool, so a wake-up of many costs one query instead of one each. Rows
// changed in the database alone do not refresh it; version_ has to move. Lock order is
// snapshot_mutex_, then mutex_.
ProcessGate::Look ProcessGate::look(pg::Pool& pool, const Uuid& process_id) {
  std::lock_guard snapshot_lock(snapshot_mutex_);
  std::uint64_t version;
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(mutex_);
    // Read before the query and stored with its result. A change during the query then leaves the
    // snapshot marked with an older version, which try_take answers with Moved.
    version = version_;
    if (snapshot_.pool != &pool || snapshot_.version != version) {
      ids.reserve(live_.size());
      for (const auto& [id, n] : live_) ids.push_back(id);
    }
  }
  // Repeats the test above without mutex_, so that lock is not held during the query. The answer
  // is the same, as snapshot_ is guarded by snapshot_mutex_ and version is a local copy.
  if (snapshot_.pool != &pool || snapshot_.version != version) {
    auto rows = with_database_errors([&] {
      return pool.exec(
          "SELECT process_id, status, priority, enqueued_at FROM processes WHERE process_id = ANY($1)",
          {pg::uuid_array(ids)});
    });
    Snapshot next{&pool, version, {}, std::nullopt};
    std::optional<std::tuple<std::int32_t, pg::Timestamp, Uuid>> best;
    for (const auto& row : rows) {
      auto id = row.get<Uuid>(0);
      auto status = row.get<std::string>(1);
      if (status == "queued") {
        // Tuples compare from left to right: priority 1 queued at 12:05 beats priority 10 queued
        // at 12:00, and equal priorities go by time. The id settles exact ties, so the head is
        // unambiguous.
        std::tuple key{row.get<std::int32_t>(2), row.get<pg::Timestamp>(3), id};
        if (!best || key < *best) best = key;
      }
      next.statuses.emplace(id, std::move(status));
    }
    if (best) next.head = std::get<2>(*best);
    snapshot_ = std::move(next);
  }
  auto it = snapshot_.statuses.find(process_id);
  // The waiter registered its id before looking, so a missing entry means that the table has no
  // such row.
  if (it == snapshot_.statuses.end()) return {std::nullopt, snapshot_.head, version};
  return {it->second, snapshot_.head, version};
}

namespace {

AppError left_queue(const Uuid& id, const std::string& status) {
  return AppError::bad_request("Process " + id.str() + " left queue before acquire (status=" + status + ")");
}

}  // namespace

// For callers that will not try again after a stop: the row is ended instead of staying queued
// with nobody waiting on it. Other errors from acquire pass through and leave the row as it is.
ProcessPermit ProcessGate::acquire_or_fail_unstarted(pg::Pool& pool, const Uuid& process_id,
                                                     std::stop_token stop) {
  try {
    return acquire(pool, process_id, stop);
  } catch (const AcquireCancelled&) {
    fail_queued_process(pool, process_id, "Stopped before it started");
    wake_all();
    throw;
  }
}

// Logs database errors instead of throwing, since acquire_or_fail_unstarted calls it inside a
// handler and a new exception would replace the cancellation. The status guard leaves a row alone
// if it has started or ended meanwhile.
void fail_queued_process(pg::Pool& pool, const Uuid& process_id, std::string_view error) {
  try {
    pool.exec(
        "UPDATE processes SET status = 'failed', error = $2, stopped_at = now() "
        "WHERE process_id = $1 AND status = 'queued'",
        {pg::uuid(process_id), pg::text(error)});
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "could not fail the unstarted process {}: {}", process_id.str(), e.what());
  }
}

// Counterpart of fail_queued_process for a process that ends well without having taken a slot. A
// row that is no longer queued stays unchanged.
void finish_unstarted_process(pg::Pool& pool, const Uuid& process_id) {
  try {
    pool.exec(
        "UPDATE processes SET status = 'done', stopped_at = now() WHERE process_id = $1 AND status = "
        "'queued'",
        {pg::uuid(process_id)});
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "could not end the unstarted process {}: {}", process_id.str(), e.what());
  }
}

// Waits for a slot, marks the row running and returns the permit. Throws AcquireCancelled on a
// stop while waiting, and an AppError when the row is missing or no longer queued. No slot stays
// taken when it throws.
ProcessPermit ProcessGate::acquire(pg::Pool& pool, const Uuid& process_id, std::stop_token stop) {
  // Read once per call, so a change to priority_enabled affects later calls and not those already
  // waiting.
  const bool priority = get_settings(pool).priority_enabled;
  ModelType incoming;
  {
    // Its scope ends before the model switch, so a slow unload does not keep this row among the
    // waiters. Leaving the scope also lets the next row be considered for any remaining slot.
    Waiter waiter(*this, process_id);
    for (;;) {
      if (stop.stop_requested()) throw AcquireCancelled();
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        // Noted before the look: a wake-up that arrives while the look is running then ends the
        // wait below at once instead of being lost.
        seen = generation_;
      }
      const auto seen_queue = look(pool, process_id);
      if (!seen_queue.status) throw AppError::not_found("not found");
      if (*seen_queue.status != "queued") throw left_queue(process_id, *seen_queue.status);
      // With priorities off, whichever waiter finds a free slot first takes it; neither priority
      // nor enqueue time counts.
      if (!priority) {
        if (try_take() == Take::Taken) break;
      } else if (seen_queue.head == process_id) {
        // The head as of the snapshot: a waiter that joined, or a permit that came free, while
        // the snapshot was read may have put another row first, so the look is made again.
        const Take took = try_take(seen_queue.version);
        if (took == Take::Taken) break;
        if (took == Take::Moved) continue;
      }
      std::unique_lock lock(mutex_);
      // Returns on a wake-up, on a stop or after one tick. All three go back to the top of the
      // loop, where the stop and the status are checked again.
      wake_.wait_for(lock, stop, options_.tick, [&] { return generation_ != seen; });
    }
    // The permit is held from here; give it back if the row cannot be marked running.
    auto give_back_slot = [&] {
      {
        // Unlike give_back, this queues no outcome: this call did not mark the row running, so
        // there is none to record.
        std::lock_guard lock(mutex_);
        --held_;
      }
      wake_all();
    };
    std::optional<pg::Row> row;
    try {
      // The snapshot may be older than the row, for example when the user stopped the process in
      // the meantime. The status guard decides in the database, so a row that has left the queue
      // is not started.
      row = pool.exec(
                    "UPDATE processes SET status = 'running', started_at = now() "
                    "WHERE process_id = $1 AND status = 'queued' RETURNING model_type",
                    {pg::uuid(process_id)})
                .maybe_one();
      if (!row) {
        // Fetches the present status to tell a deleted row from one that left the queue. If this
        // query fails, the handler below returns the slot.
        auto now = pool.exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(process_id)})
                       .maybe_one();
        give_back_slot();
        if (!now) throw AppError::not_found("not found");
        throw left_queue(process_id, now->get<std::string>(0));
      }
    } catch (const pg::Error& e) {
      give_back_slot();
      throw AppError::database(e);
    }
    incoming = model_type_from_text(row->get<std::string>(0));
  }
  // Built before the model switch so that, from here on, an exception returns the slot through the
  // destructor. The pool must be owned by a shared_ptr, as the permit keeps it for the outcome
  // write.
  ProcessPermit permit(shared_from_this(), pool.shared_from_this(), process_id);
  switch_model(pool, incoming, stop);
  return permit;
}

// Unloads the other model type when the type changes: after LLM work, an incoming embedding
// process triggers unload_llm. The first process after the gate is created unloads nothing.
// model_mutex_ is not held during the request, so a slow server does not block others on it.
void ProcessGate::switch_model(pg::Pool& pool, ModelType incoming, std::stop_token stop) {
  std::optional<ModelType> last;
  {
    std::lock_guard lock(model_mutex_);
    last = last_model_;
  }
  if (last && *last != incoming) {
    try {
      if (incoming == ModelType::Embedding)
        unload_llm(pool, stop);
      else
        unload_embedding(pool, stop);
    } catch (const std::exception& e) {
      // Unloading is best effort. A server that is down or a request that times out must not keep
      // the process from running.
      platform::log::debug(kTarget, "Model unload skipped: {}", e.what());
    }
  }
  std::lock_guard lock(model_mutex_);
  // Set even when the unload failed, so the next process of the same type does not try it again.
  last_model_ = incoming;
}

// Nothing tracks which model is loaded, so the name comes from the LLM process that started last;
// rows that have not started sort behind. Without any named model there is nothing to unload.
void ProcessGate::unload_llm(pg::Pool& pool, std::stop_token stop) {
  auto row = pool.exec(
                     "SELECT model_name FROM processes WHERE model_type = 'llm' AND model_name IS NOT NULL "
                     "ORDER BY started_at DESC NULLS LAST LIMIT 1")
                 .maybe_one();
  if (!row) return;
  std::optional<std::string> endpoint;
  try {
    endpoint = options_.unloading.llm_endpoint(pool);
  } catch (const std::exception& e) {
    platform::log::debug(kTarget, "LLM endpoint lookup failed: {}", e.what());
  }
  // Covers a failed lookup as well as an absent or empty endpoint.
  if (!endpoint || endpoint->empty()) endpoint = kDefaultModelServer;
  // A server on another machine may be serving others, so its models are left loaded.
  if (!is_loopback_endpoint(*endpoint)) return;
  options_.unloading.post(without_trailing_slashes(*endpoint) + "/api/generate",
                          unload_body(row->get<std::string>(0)), options_.unloading.timeout, stop);
}

// Takes the model from the stored settings instead of the process rows. It sends nothing unless
// the provider is "ollama", model and endpoint are filled in, and the endpoint is on this machine.
void ProcessGate::unload_embedding(pg::Pool& pool, std::stop_token stop) {
  auto settings = options_.unloading.embedding_settings(pool);
  if (settings.provider != "ollama" || settings.model.empty() || settings.endpoint_url.empty() ||
      !is_loopback_endpoint(settings.endpoint_url))
    return;
  options_.unloading.post(without_trailing_slashes(settings.endpoint_url) + "/api/embeddings",
                          unload_body(settings.model), options_.unloading.timeout, stop);
}

}  // namespace zarvo_backend::services::process_gate
