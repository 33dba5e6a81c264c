#pragma once
// The gate that bounds concurrent LLM and embedding workloads. Every workload is a row of
// `processes`; a producer registers it (enqueue), waits for its turn (acquire) and holds
// the returned permit while it works. Letting the permit go frees the slot at once and
// records the outcome from the gate's writer task. When the class of model changes
// between admissions, the gate asks a local model server to unload the other class.
//
// Waiters sleep on one wake-up signal (a generation counter and a condition variable),
// bounded by a tick, and are woken by every enqueue, release, admission, outcome write,
// limit change, stop and resume. Only rows with a live waiter can head the queue, so a queued
// row nobody waits for holds nobody back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::process_gate {

// The kinds of work, in the order of their stored texts.
enum class ProcessKind {
  Conversation,
  WorkflowRun,
  Transform,
  RagIndexing,
  SmartIngest,
  Extract,
  SpatialIndexing
};

// "conversation", "workflow_run", ...
std::string_view kind_text(ProcessKind kind);
std::optional<ProcessKind> kind_from_text(std::string_view text);

// The class of model a process uses, stored as "llm" or "embedding".
enum class ModelType { Llm, Embedding };

std::string_view model_type_text(ModelType type);
// Any text other than "embedding" reads as Llm.
ModelType model_type_from_text(std::string_view text);

// Conversations are admitted first (1); every other kind has 10.
std::int32_t priority_of(ProcessKind kind);
// Embedding for RAG indexing, LLM for every other kind.
ModelType model_type_of(ProcessKind kind);

// One row of `processes` as listed and returned, with the parent conversation of a
// delegated worker's conversation.
struct ProcessRecord {
  platform::Uuid process_id;
  platform::Uuid user_id;
  std::string kind;
  std::string status;
  std::optional<platform::Uuid> object_id;
  std::string label;
  std::int32_t priority = 10;
  std::string model_type;
  std::optional<std::string> model_name;
  platform::json::Timestamp enqueued_at;
  std::optional<platform::json::Timestamp> started_at;
  std::optional<platform::json::Timestamp> stopped_at;
  std::optional<std::string> error;
  boost::json::value detail;  // null when absent
  std::optional<platform::Uuid> parent_object_id;
};
BOOST_DESCRIBE_STRUCT(ProcessRecord, (),
                      (process_id, user_id, kind, status, object_id, label, priority, model_type, model_name,
                       enqueued_at, started_at, stopped_at, error, detail, parent_object_id))
ZARVO_JSON_RECORD(ProcessRecord)

// The select every record read starts with; the caller appends its WHERE clause.
extern const std::string_view kRecordSelect;

// Reads each member by its column name.
ProcessRecord record_from_row(const platform::pg::Row& row);

struct ProcessGateSettings {
  std::int32_t concurrency_limit = 1;
  bool priority_enabled = true;
  std::int32_t history_ttl_minutes = 30;
  boost::json::value default_row_concurrency;
};
BOOST_DESCRIBE_STRUCT(ProcessGateSettings, (),
                      (concurrency_limit, priority_enabled, history_ttl_minutes, default_row_concurrency))
ZARVO_JSON_RECORD(ProcessGateSettings)

// The body of a settings change: a null member reads like an absent one.
struct UpdateProcessGateSettings {
  std::optional<std::int32_t> concurrency_limit;
  std::optional<bool> priority_enabled;
  std::optional<std::int32_t> history_ttl_minutes;
  std::optional<boost::json::value> default_row_concurrency;
};
BOOST_DESCRIBE_STRUCT(UpdateProcessGateSettings, (),
                      (concurrency_limit, priority_enabled, history_ttl_minutes, default_row_concurrency))
ZARVO_JSON_RECORD(UpdateProcessGateSettings)

ProcessGateSettings settings_from_row(const platform::pg::Row& row);

// The settings row (id 1). Throws AppError (Database), a missing row included.
ProcessGateSettings get_settings(platform::pg::Pool& pool);

// The caller's process exists: else AppError NotFound "not found" (Database on failure).
void verify_ownership(platform::pg::Pool& pool, const platform::Uuid& process_id,
                      const platform::Uuid& user_id);

// The caller's current processes (queued, running, paused, stopping) and those that ended
// within the history window of the settings, by status rank (running, paused, stopping,
// queued, the rest), then priority, then enqueue time. Throws AppError (Database).
std::vector<ProcessRecord> list_for_user(platform::pg::Pool& pool, const platform::Uuid& user_id);

// One of the caller's processes, whatever its state: else AppError NotFound "not found".
ProcessRecord get_for_user(platform::pg::Pool& pool, const platform::Uuid& process_id,
                           const platform::Uuid& user_id);

// One agent session of a workflow run, with the statistics of its steps.
struct ProcessWorkflowRunSession {
  platform::Uuid session_id;
  std::string status;
  std::optional<std::string> title;
  std::int64_t step_count = 0;
  std::optional<platform::json::Timestamp> last_step_at;
  std::optional<std::string> last_error;  // content of the last "error" step
};
BOOST_DESCRIBE_STRUCT(ProcessWorkflowRunSession, (),
                      (session_id, status, title, step_count, last_step_at, last_error))
ZARVO_JSON_RECORD(ProcessWorkflowRunSession)

// The latest workflow run linked to a process, with those of its sessions that exist.
struct ProcessWorkflowRun {
  platform::Uuid run_id;
  platform::Uuid workflow_id;
  std::string workflow_name;
  std::string status;
  std::string execution_mode;
  std::vector<platform::Uuid> session_ids;
  std::vector<ProcessWorkflowRunSession> sessions;  // oldest first
  std::optional<platform::json::Timestamp> started_at;
  std::optional<platform::json::Timestamp> completed_at;
  std::optional<std::string> error_message;
  std::optional<platform::Uuid> schedule_id;
  boost::json::value scheduled_resolved_row_ids;  // as stored; null when absent
};
BOOST_DESCRIBE_STRUCT(ProcessWorkflowRun, (),
                      (run_id, workflow_id, workflow_name, status, execution_mode, session_ids, sessions,
                       started_at, completed_at, error_message, schedule_id, scheduled_resolved_row_ids))
ZARVO_JSON_RECORD(ProcessWorkflowRun)

// The caller's run linked to the process that started last (runs without a start come
// after all started ones); none when no run is linked or the workflow tables do not exist.
// Throws AppError (Database).
std::optional<ProcessWorkflowRun> workflow_run_of(platform::pg::Pool& pool, const platform::Uuid& process_id,
                                                  const platform::Uuid& user_id);

// The caller's newest folder batch whose slot the process holds; none when there is none
// or the batch tables do not exist. Throws AppError (Database).
std::optional<platform::Uuid> workflow_batch_of(platform::pg::Pool& pool, const platform::Uuid& process_id,
                                                const platform::Uuid& user_id);

inline constexpr const char* kRemovedFromQueueText = "Removed from queue by user";
inline constexpr const char* kStoppedImmediatelyText = "Stopped immediately by user";
inline constexpr const char* kInterruptedText = "Interrupted by server restart";
inline constexpr const char* kCannotResumeText = "Process cannot be resumed (not paused or failed)";

// The row changes of the process manager's controls; each is one guarded UPDATE and
// returns whether a row changed. Throws AppError (Database).
bool pause_row(platform::pg::Pool& pool, const platform::Uuid& process_id);
bool resume_row(platform::pg::Pool& pool, const platform::Uuid& process_id);
// Queued becomes failed ("Removed from queue by user"), running becomes stopping.
bool stop_row(platform::pg::Pool& pool, const platform::Uuid& process_id);
// Every state but done and failed becomes failed ("Stopped immediately by user").
bool stop_immediately_row(platform::pg::Pool& pool, const platform::Uuid& process_id);

struct KindAndObject {
  std::string kind;
  std::optional<platform::Uuid> object_id;
};
// The row's kind and object id; none when the row is gone. Throws AppError (Database).
std::optional<KindAndObject> kind_and_object(platform::pg::Pool& pool, const platform::Uuid& process_id);

// What the gate needs to unload a model from a local model server. Each part can be
// replaced; a lookup that throws means nothing is sent.
struct EmbeddingSettings {
  std::string provider;  // "", "ollama" or "openai_compatible"
  std::string model;
  std::string endpoint_url;
};

struct Unloading {
  // The configured model-server endpoint of the LLM side; none (or a failing lookup)
  // falls back to http://127.0.0.1:11434.
  std::function<std::optional<std::string>(platform::pg::Pool&)> llm_endpoint;
  // The RAG embedding settings.
  std::function<EmbeddingSettings(platform::pg::Pool&)> embedding_settings;
  // Sends one POST with a JSON body and returns when it ended, `timeout` passed or `stop`
  // fired; the answer is of no interest and a failure may be thrown (it is ignored).
  std::function<void(const std::string& url, const std::string& json_body, std::chrono::milliseconds timeout,
                     std::stop_token stop)>
      post;
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

inline constexpr const char* kDefaultModelServer = "http://127.0.0.1:11434";

// The lookups of this installation: no configured LLM endpoint yet, the embedding
// settings through rag_settings_service::get_settings, and a POST of the platform's HTTP client.
Unloading default_unloading();

// Whether the URL parses and names a loopback host (localhost, 127.0.0.0/8, ::1).
bool is_loopback_endpoint(std::string_view url);

enum class PermitOutcome { Done, Failed, Paused };

// An acquire left because its stop token fired; the row stays as it was. Not an AppError:
// the caller's task is ending and must not go on without a permit.
class AcquireCancelled : public std::runtime_error {
 public:
  AcquireCancelled() : std::runtime_error("process gate acquire cancelled") {}
};

struct GateOptions {
  // The longest a waiter sleeps before it looks at the queue again.
  std::chrono::milliseconds tick{std::chrono::seconds(30)};
  Unloading unloading = default_unloading();
};

class ProcessGate;

// Fails a process that never started: while its row is still 'queued' it becomes 'failed' with
// `error` and a stop time. A row that moved on is left alone; a database failure is logged.
void fail_queued_process(platform::pg::Pool& pool, const platform::Uuid& process_id, std::string_view error);
// Ends a process that had nothing to do: while its row is still 'queued' it becomes 'done' with a
// stop time and no start time. A row that moved on is left alone; a database failure is logged.
void finish_unstarted_process(platform::pg::Pool& pool, const platform::Uuid& process_id);

// A running workload's slot. Move-only; dropping it frees the slot at once and hands the
// outcome write to the gate's writer task, so the holder never blocks.
class ProcessPermit {
 public:
  ProcessPermit(ProcessPermit&& other) noexcept;
  ProcessPermit& operator=(ProcessPermit&& other) noexcept;
  ProcessPermit(const ProcessPermit&) = delete;
  ProcessPermit& operator=(const ProcessPermit&) = delete;
  ~ProcessPermit();

  const platform::Uuid& process_id() const { return process_id_; }
  // Done unless set otherwise before the permit is dropped.
  PermitOutcome outcome = PermitOutcome::Done;

 private:
  friend class ProcessGate;
  ProcessPermit(std::shared_ptr<ProcessGate> gate, std::shared_ptr<platform::pg::Pool> pool,
                platform::Uuid process_id);
  void release() noexcept;

  std::shared_ptr<ProcessGate> gate_;
  std::shared_ptr<platform::pg::Pool> pool_;
  platform::Uuid process_id_;
};

class ProcessGate : public std::enable_shared_from_this<ProcessGate> {
 public:
  // Reads the settings, fails every row an earlier process left unfinished ("Interrupted
  // by server restart": no waiter and no holder of those rows survives a restart), and
  // makes max(1, concurrency_limit) permits. Throws AppError (Database).
  static std::shared_ptr<ProcessGate> load(std::shared_ptr<platform::pg::Pool> pool,
                                           GateOptions options = {});
  // Writes the outcomes still queued, then stops the writer task.
  ~ProcessGate();
  ProcessGate(const ProcessGate&) = delete;
  ProcessGate& operator=(const ProcessGate&) = delete;

  // Inserts a queued row (model type from the kind; priority from the kind unless given) and
  // wakes the waiters. Throws AppError (Database).
  platform::Uuid enqueue(platform::pg::Pool& pool, const platform::Uuid& user_id, ProcessKind kind,
                         const std::optional<platform::Uuid>& object_id, const std::string& label,
                         const std::optional<std::string>& model_name,
                         const std::optional<boost::json::value>& detail,
                         std::optional<std::int32_t> priority = std::nullopt);

  // Waits until the row may run and a permit is free, then marks it running. With
  // priority on only the head of the queue (among rows with a live waiter) is admitted.
  // Throws AppError: NotFound "not found" when the row is gone, BadRequest "Process <id>
  // left queue before acquire (status=<status>)" when it is no longer queued, Database;
  // AcquireCancelled when `stop` fires.
  ProcessPermit acquire(platform::pg::Pool& pool, const platform::Uuid& process_id,
                        std::stop_token stop = {});

  // acquire for a task that ends when stopped: when `stop` fires before admission, the row
  // (still queued) is failed with "Stopped before it started", the waiters are woken and
  // AcquireCancelled is thrown on.
  ProcessPermit acquire_or_fail_unstarted(platform::pg::Pool& pool, const platform::Uuid& process_id,
                                          std::stop_token stop);

  // Merges the body into the stored settings (limits below 1 become 1; a given row
  // concurrency must read as a mode and is stored as given) in one transaction on the
  // locked row, then resizes the permit pool to the stored limit and wakes the waiters.
  // Throws AppError: BadRequest "Invalid default_row_concurrency: <reader's text>" or
  // "ParallelBounded.max must be >= 1" (nothing stored), Database.
  ProcessGateSettings update_settings(platform::pg::Pool& pool, const UpdateProcessGateSettings& body);

  // Every waiter looks at the queue again.
  void wake_all();
  // Resizes the permit pool; holders keep their permits when it shrinks.
  void set_limit(std::int32_t limit);
  // The permit count the gate was loaded with (at least 1).
  std::int32_t loaded_limit() const { return loaded_limit_; }
  std::int32_t limit() const;
  // Permits free right now.
  std::size_t permits() const;
  // Callers inside acquire right now.
  std::size_t waiting() const;
  const ProcessGateSettings& settings_at_load() const { return settings_; }

 private:
  friend class ProcessPermit;
  struct OutcomeWrite {
    std::shared_ptr<platform::pg::Pool> pool;
    platform::Uuid process_id;
    PermitOutcome outcome;
  };
  // The statuses of the rows with a live waiter on one pool, and their head.
  struct Snapshot {
    const platform::pg::Pool* pool = nullptr;
    std::uint64_t version = 0;
    std::unordered_map<platform::Uuid, std::string> statuses;
    std::optional<platform::Uuid> head;
  };
  class Waiter;

  ProcessGate(std::shared_ptr<platform::pg::Pool> pool, ProcessGateSettings settings, GateOptions options);

  // A permit taken, none free, or (with `as_of`) none taken because the waiters or a wake-up
  // changed since that version: what the caller saw of the queue is then out of date.
  enum class Take { Taken, Full, Moved };
  Take try_take(std::optional<std::uint64_t> as_of = std::nullopt);
  void give_back(const std::shared_ptr<platform::pg::Pool>& pool, const platform::Uuid& process_id,
                 PermitOutcome outcome);
  // The status of the waiter's own row and the head, from a snapshot of the current
  // version (the one query of a wake-up, shared by all its waiters), and that version.
  struct Look {
    std::optional<std::string> status;
    std::optional<platform::Uuid> head;
    std::uint64_t version = 0;
  };
  Look look(platform::pg::Pool& pool, const platform::Uuid& process_id);
  void switch_model(platform::pg::Pool& pool, ModelType incoming, std::stop_token stop);
  void unload_llm(platform::pg::Pool& pool, std::stop_token stop);
  void unload_embedding(platform::pg::Pool& pool, std::stop_token stop);
  void write_outcomes();

  std::shared_ptr<platform::pg::Pool> pool_;
  ProcessGateSettings settings_;
  GateOptions options_;
  std::int32_t loaded_limit_;

  // Serialises settings changes from the read of the row to the resize of the pool, so
  // the pool follows the limit stored last.
  std::mutex settings_mutex_;

  mutable std::mutex mutex_;  // guards limit_, held_, generation_, version_ and live_
  std::condition_variable_any wake_;
  std::int32_t limit_;
  std::int32_t held_ = 0;
  std::uint64_t generation_ = 0;                  // bumped by every wake-up
  std::uint64_t version_ = 0;                     // bumped by every wake-up and every waiter that joins
  std::unordered_map<platform::Uuid, int> live_;  // rows with a waiter in acquire, and how many

  std::mutex snapshot_mutex_;  // guards snapshot_; held while one waiter reads it anew
  Snapshot snapshot_;

  std::mutex model_mutex_;  // guards last_model_
  std::optional<ModelType> last_model_;

  std::mutex writes_mutex_;  // guards writes_ and stopping_
  std::condition_variable writes_ready_;
  std::deque<OutcomeWrite> writes_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace zarvo_backend::services::process_gate
