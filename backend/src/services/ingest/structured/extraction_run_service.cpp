/*
 * Turns a converted document or pasted text into pending changes for one entity type, with a
 * language model reading the text. A request stores a row in extraction_runs, registers a process
 * for it, and spawns a detached task; that order matters, since each step refers to the one
 * before. The task cuts the source into passages, asks the model about each in turn, matches the
 * rows it gets back and queues the proposals. The run row carries status, stage and counts from
 * task to callers, and pending changes point back to it by source_type 'extraction' and source_id.
 */
#include "services/ingest/structured/extraction_run_service.hpp"

#include <algorithm>
#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "auth/auth_user.hpp"
#include "error.hpp"
#include "llm_core/provider.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/ingest/structured/extraction_model_output.hpp"
#include "services/ingest/structured/extraction_settings_service.hpp"
#include "services/ingest/structured/extraction_stage_three.hpp"
#include "services/processes/process_gate.hpp"
#include "services/review/pending_change_service.hpp"

namespace zarvo_backend::services::extraction_run_service {

using error::AppError;

namespace bj = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace model = models::orchestration;
namespace output = extraction_model_output;
namespace stage_three = extraction_stage_three;
using platform::Uuid;
using Clock = std::chrono::steady_clock;
using zarvo_llm_core::provider::LlmChunk;
using zarvo_llm_core::provider::LlmError;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::extraction_run_service";
// Ends after the alias r, so a caller appends its own WHERE on r. The pending count is taken live
// from the changes at each read, not stored with the run; insert_run supplies the same column as a
// literal 0.
constexpr std::string_view kRunSelect =
    "SELECT r.*, (SELECT COUNT(*) FROM pending_entity_changes p WHERE p.source_type = 'extraction' AND "
    "p.source_id = r.run_id AND p.status = 'pending') AS pending_count FROM extraction_runs r ";

// Runs a database call and turns a pg::Error into an AppError. An AppError thrown inside `fn`
// passes through unchanged, which rerun relies on for its not-found and conflict answers.
template <class Fn>
auto db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The limit counts bytes, not characters; exactly the limit passes, and so do absent instructions.
void check_instructions(const std::optional<std::string>& instructions) {
  if (instructions && instructions->size() > extraction_settings_service::kMaxInstructionsBytes)
    throw AppError::bad_request("instructions must be at most " +
                                std::to_string(extraction_settings_service::kMaxInstructionsBytes) +
                                " bytes");
}

model::CustomEntityType owned_type(pg::Pool& pool, const Uuid& user_id, const Uuid& type_id) {
  try {
    return entity_type_service::verify_entity_type_ownership(pool, type_id, user_id);
  } catch (const AppError& e) {
    // Not-found is rethrown with one fixed text, while other kinds keep their own message through
    // the bare throw.
    if (e.kind() == AppError::Kind::NotFound) throw AppError::not_found("Entity type not found");
    throw;
  }
}

// A converted document is the caller's when it names the caller as owner, or names none and the
// caller is the installation's local user, whom the conversion serves.
struct OwnedDocument {
  // Gives a new run its label; the text itself is read from extracted_path.
  std::string source_path;
  std::string extracted_path;
  std::string status;
};

// A document that does not exist and one that belongs to somebody else both give nullopt, so
// callers answer the same for the two.
std::optional<OwnedDocument> find_document(pg::Pool& pool, const Uuid& user_id, const Uuid& document_id) {
  auto row = db([&] {
    return pool
        .exec(
            "SELECT source_path, extracted_path, last_extraction_status FROM extracted_documents "
            "WHERE id = $1 AND COALESCE(user_id, $3) = $2",
            {pg::uuid(document_id), pg::uuid(user_id), pg::uuid(*Uuid::parse(auth::kDefaultUserId))})
        .maybe_one();
  });
  if (!row) return std::nullopt;
  return OwnedDocument{row->get<std::string>(0), row->get<std::string>(1), row->get<std::string>(2)};
}

// Adds the status check for a new run. The task calls find_document directly and so looks only at
// whether the document is there and the caller's.
OwnedDocument converted_document(pg::Pool& pool, const Uuid& user_id, const Uuid& document_id) {
  auto document = find_document(pool, user_id, document_id);
  if (!document) throw AppError::not_found("Document not found");
  if (document->status != "succeeded")
    throw AppError::bad_request("Document " + document_id.str() + " has not been converted (status " +
                                document->status + ")");
  return *document;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back to the lead byte. With "aé" (61 C3 A9) and max_bytes 2,
  // text[2] is A9, so end becomes 1, where C3 stops the loop and "a" is returned.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// "120 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  // Tenths are cut, not rounded: 1250 ms gives 1250 / 1000 = 1 and 250 / 100 = 2, so "1.2 s".
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

// ---- the task ---------------------------------------------------------------------------------

struct Job {
  // A copy, because the task outlives the request that started it. The pool, gate and provider it
  // points to have to stay alive until the task ends.
  RunContext context;
  Uuid user_id;
  Uuid run_id;
  Uuid process_id;
};

// A run that ends early: its final status and message.
struct RunEnd {
  std::string status;  // "failed" or "cancelled"
  std::string message;
};

// The run row is gone (its type was deleted): the task just ends.
struct RunRemoved {};

// The task of one run, called once. Control leaves work() by exception: a normal return is
// success, RunEnd carries a chosen status and message, and RunRemoved ends the task without a
// final write. Neither of these two types derives from std::exception, so handlers for that type
// inside work() do not swallow them.
class Run {
 public:
  explicit Run(Job job) : job_(std::move(job)), pool_(*job_.context.pool) {}

  void operator()() {
    // Declared outside the try blocks so that it lives until operator() returns: the final status
    // is written by finish() before the slot is freed.
    std::optional<process_gate::ProcessPermit> permit;
    try {
      permit.emplace(job_.context.gate->acquire_or_fail_unstarted(pool_, job_.process_id, {}));
    } catch (const process_gate::AcquireCancelled&) {
      // No permit exists on these early paths, so only the run row is settled and no outcome is
      // set.
      finish("cancelled", "Stopped before it started");
      return;
    } catch (const AppError& e) {
      // The user removed the queued process, or its row is gone.
      finish(e.kind() == AppError::Kind::BadRequest ? "cancelled" : "failed", e.display());
      return;
    } catch (const std::exception& e) {
      finish("failed", e.what());
      return;
    }
    try {
      work();
      // finish() catches std::exception itself, so a failed write of the success does not land in
      // the handlers below and start a second finish.
      finish("succeeded", std::nullopt);
    } catch (const RunRemoved&) {
      // There is no row left to settle, so finish() is skipped and the permit's outcome stays
      // untouched.
      log::info(kTarget, "extraction run {} was removed while it ran", job_.run_id.str());
    } catch (const RunEnd& end) {
      // Set before the permit is dropped, since that is when the outcome is recorded. A cancelled
      // run counts as Failed here too; only the run row tells the two apart.
      permit->outcome = process_gate::PermitOutcome::Failed;
      finish(end.status, end.message);
    } catch (const AppError& e) {
      permit->outcome = process_gate::PermitOutcome::Failed;
      finish("failed", e.display());
    } catch (const std::exception& e) {
      permit->outcome = process_gate::PermitOutcome::Failed;
      finish("failed", e.what());
    }
    // Dropping the permit frees the slot and records the process's outcome.
  }

 private:
  void work() {
    // Claims the run and reads its inputs in one statement. The condition on 'queued' means a run
    // that was settled while it waited is not started again.
    auto started = pool_.exec(
        "UPDATE extraction_runs SET status = 'running', stage = 'reading', started_at = now(), "
        "updated_at = now() WHERE run_id = $1 AND status = 'queued' RETURNING entity_type_id, "
        "source_kind, document_id, instructions",
        {pg::uuid(job_.run_id)});
    // Covers a deleted row as well as one that is no longer queued; in both cases the task leaves
    // the row alone.
    if (started.empty()) throw RunRemoved{};
    const Uuid type_id = started[0].get<Uuid>(0);
    const std::string source_kind = started[0].get<std::string>(1);
    const auto document_id = started[0].get<std::optional<Uuid>>(2);
    const auto run_instructions = started[0].get<std::optional<std::string>>(3);

    // Settings and type are read when the run starts, not when it was created, so changes made
    // while it was queued take effect.
    const auto settings = extraction_settings_service::get_settings(pool_, job_.user_id);
    model::CustomEntityType type;
    try {
      type = entity_type_service::verify_entity_type_ownership(pool_, type_id, job_.user_id);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::NotFound) throw RunRemoved{};
      throw;
    }
    const auto fields = model::field_definitions_or_empty(type.field_definitions);

    const std::string text = read_source(source_kind, document_id);
    // The smaller limit wins: with passage_chars at 12000 and a passage_budget of 8000, passages
    // hold at most 8000 bytes.
    std::size_t budget = static_cast<std::size_t>(settings.passage_chars);
    if (job_.context.passage_budget) budget = std::min(budget, *job_.context.passage_budget);
    const auto passages = output::split_passages(text, budget);
    // source_chars is a byte count. For a document it replaces the 0 that insert_run stored, as
    // the length is first known here.
    update(
        "UPDATE extraction_runs SET stage = 'extracting', source_chars = $2, passage_count = $3, "
        "updated_at = now() WHERE run_id = $1",
        {pg::uuid(job_.run_id), pg::int8(static_cast<std::int64_t>(text.size())),
         pg::int4(static_cast<std::int32_t>(passages.size()))});
    // Not a failure: the loop below makes no model call, and the run can still succeed with this
    // warning.
    if (passages.empty()) warn("The source holds no text");

    // The settings' instructions come first, then the run's own on a new line: "A" and "B" give
    // "A\nB". If only one is present, no line break is added.
    std::string instructions = settings.instructions.value_or("");
    if (run_instructions && !run_instructions->empty()) {
      if (!instructions.empty()) instructions += "\n";
      instructions += *run_instructions;
    }
    const auto schema = output::answer_schema(fields);
    // A limit in the context overrides the one from the settings.
    const std::chrono::milliseconds idle =
        job_.context.idle_limit.value_or(std::chrono::seconds(settings.idle_timeout_seconds));

    std::vector<stage_three::ModelRow> rows;
    std::size_t members_dropped = 0, rows_empty = 0;
    bool capped = false;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      // Asked before each model call, so a stopped run does not begin another passage.
      check_stopped();
      const auto prompt =
          output::build_prompt(type.name, fields, instructions, passages[i], i, passages.size());
      const std::string answer = ask(prompt, schema, idle);
      output::ParsedRows parsed;
      // One malformed answer fails the whole run, including passages already read. The message
      // names the passage counting from 1, so i = 1 of 3 adds " (passage 2)"; a single passage
      // gets no suffix.
      try {
        parsed = output::parse_model_rows(answer, fields);
      } catch (const output::ModelOutputError& e) {
        const std::string where = passages.size() > 1 ? " (passage " + std::to_string(i + 1) + ")" : "";
        throw RunEnd{"failed", std::string(e.what()) + where};
      }
      members_dropped += parsed.members_dropped;
      rows_empty += parsed.rows_empty;
      for (auto& row : parsed.rows) {
        // Tested before the push, so `capped` is set only when a row beyond the limit really
        // exists. With max_rows 100, 98 rows held and 5 parsed, two are taken and the third sets
        // it. Reaching exactly 100 gives no warning, and a further passage is still asked.
        if (rows.size() >= static_cast<std::size_t>(settings.max_rows)) {
          capped = true;
          break;
        }
        rows.push_back(std::move(row));
      }
      // Progress for callers that read the run meanwhile. It also notices a deleted run, as
      // update() throws when no row is hit.
      update(
          "UPDATE extraction_runs SET passages_done = $2, rows_extracted = $3, members_dropped = $4, "
          "updated_at = now() WHERE run_id = $1",
          {pg::uuid(job_.run_id), pg::int4(static_cast<std::int32_t>(i + 1)),
           pg::int4(static_cast<std::int32_t>(rows.size())),
           pg::int4(static_cast<std::int32_t>(members_dropped))});
      // Leaves only after the progress is stored, so the passage that hit the cap counts as done;
      // passages_done may then stay below passage_count.
      if (capped) break;
    }
    if (capped) warn("Only the first " + std::to_string(settings.max_rows) + " rows were taken (max_rows)");
    if (rows_empty) warn(std::to_string(rows_empty) + " row(s) without any value of a field were left out");

    // The last look at the stop request. From here matching and queuing run to their end without
    // asking again.
    check_stopped();
    update("UPDATE extraction_runs SET stage = 'matching', updated_at = now() WHERE run_id = $1",
           {pg::uuid(job_.run_id)});
    // `rows` is moved from and must not be used after this call.
    auto matched = stage_three::match_model_rows(pool_, job_.user_id, type, std::move(rows));
    for (auto& w : matched.warnings) warn(std::move(w));

    update(
        "UPDATE extraction_runs SET stage = 'queuing', rows_unchanged = $2, updated_at = now() WHERE run_id "
        "= $1",
        {pg::uuid(job_.run_id), pg::int4(static_cast<std::int32_t>(matched.unchanged))});
    // `dropped` starts with the rows the matching could not place and grows with each refused
    // proposal: 2 ambiguous, 1 vanished and 1 refused store rows_dropped = 4.
    std::int32_t creates = 0, updates = 0,
                 dropped = static_cast<std::int32_t>(matched.ambiguous + matched.vanished);
    for (auto& proposal : matched.proposals) {
      // An empty confidence object is passed as no confidence at all.
      std::optional<bj::value> confidence;
      if (!proposal.confidence.empty()) confidence = bj::value(std::move(proposal.confidence));
      try {
        // Proposals are queued one by one, not in a shared transaction. The "extraction" tag and
        // run id are what finish() uses to withdraw the earlier ones if a later one fails the run.
        pending_change_service::enqueue(pool_, job_.user_id, type.entity_type_id, proposal.row_id,
                                        proposal.change_type, bj::value(std::move(proposal.values)),
                                        confidence, "extraction", job_.run_id, std::nullopt);
      } catch (const AppError& e) {
        // A create names no row, so not-found is taken to mean that the type is gone, which ends
        // the task. For an update it falls through and counts as a refused proposal. This test has
        // to come before the next one, which lets not-found pass.
        if (e.kind() == AppError::Kind::NotFound && !proposal.row_id) throw RunRemoved{};
        // Other kinds, such as a database error, say nothing about this one proposal and fail the
        // run.
        if (e.kind() != AppError::Kind::BadRequest && e.kind() != AppError::Kind::NotFound) throw;
        // A row whose values fail the type's validation is left out, as any refused proposal is.
        ++dropped;
        warn("A proposed " + proposal.change_type + " was left out: " + e.display());
        continue;
      }
      // The conditional yields the counter itself, so the increment lands in it; whatever is not
      // "create" counts as an update.
      ++(proposal.change_type == "create" ? creates : updates);
    }
    update(
        "UPDATE extraction_runs SET creates_proposed = $2, updates_proposed = $3, rows_dropped = $4, "
        "updated_at = now() WHERE run_id = $1",
        {pg::uuid(job_.run_id), pg::int4(creates), pg::int4(updates), pg::int4(dropped)});
  }

  std::string read_source(const std::string& source_kind, const std::optional<Uuid>& document_id) {
    if (source_kind == "paste") {
      // Pasted text is fetched from the run row, not carried in the job. A null text reads as
      // empty and so gives no passages.
      auto row =
          pool_.exec("SELECT source_text FROM extraction_runs WHERE run_id = $1", {pg::uuid(job_.run_id)})
              .maybe_one();
      if (!row) throw RunRemoved{};
      return row->get<std::optional<std::string>>(0).value_or("");
    }
    if (!document_id) throw RunEnd{"failed", "Document not found"};
    auto document = find_document(pool_, job_.user_id, *document_id);
    if (!document) throw RunEnd{"failed", "Document not found"};
    std::string bytes;
    try {
      auto file = platform::safe_files::open_regular(document->extracted_path);
      // One byte more than the limit is enough to tell a file of exactly the limit from a longer
      // one without reading the rest. If the limit were 10, a file of 10 bytes would give 10 and
      // pass, and one of 500 would give 11 and fail.
      bytes = file.read_up_to(kMaxDocumentBytes + 1);
    } catch (const std::exception& e) {
      throw RunEnd{"failed",
                   "Could not read the document's Markdown " + document->extracted_path + ": " + e.what()};
    }
    if (bytes.size() > kMaxDocumentBytes)
      throw RunEnd{"failed",
                   "The document's Markdown is larger than " + std::to_string(kMaxDocumentBytes) + " bytes"};
    // Applied after the size check, so the limit holds for the bytes in the file. Invalid UTF-8 is
    // converted rather than failing the run.
    if (!platform::text::is_valid_utf8(bytes)) bytes = platform::text::from_utf8_lossy(bytes);
    return bytes;
  }

  // The model's whole answer to one prompt. Fails the run on an error, on silence for `idle`,
  // and ends it when its process is stopped meanwhile.
  std::string ask(const std::string& prompt, const bj::object& schema, std::chrono::milliseconds idle) {
    auto stream = job_.context.provider->stream_completion(prompt, bj::value(schema));
    std::string answer;
    // Two deadlines run side by side: silence of the model and the next look at the process
    // status. A chunk moves only the first. With an idle limit of 120 s and a poll of 2 s, a
    // silent model is waited for in steps of 2 s until 120 s are reached.
    auto last_activity = Clock::now();
    auto next_poll = last_activity + job_.context.stop_poll;
    for (;;) {
      const auto idle_at = last_activity + idle;
      std::optional<zarvo_llm_core::provider::LlmResult<LlmChunk>> item;
      const auto wait = stream.next_until(std::min(idle_at, next_poll), item);
      // The stream's end is the only way an answer is returned; text gathered before an error, a
      // stop or the idle limit is discarded.
      if (wait == decltype(wait)::Ended) return answer;
      if (wait == decltype(wait)::Item) {
        if (const auto* error = std::get_if<LlmError>(&*item))
          throw RunEnd{"failed", "LLM error: " + error->text()};
        const auto& chunk = std::get<LlmChunk>(*item);
        // Chunks of other kinds add nothing to the answer but still count as activity.
        if (const auto* text = chunk.get_if<LlmChunk::Text>()) answer += text->content;
        last_activity = Clock::now();
        continue;
      }
      const auto now = Clock::now();
      // The wait ran out at the earlier deadline, so which one it was is decided here. Idleness is
      // tested first and wins when both have passed.
      if (now >= idle_at) {
        // Dropping the stream stops its transfer.
        throw RunEnd{"failed", "The model sent nothing for " + seconds_text(idle) + " (idle limit)"};
      }
      check_stopped();
      next_poll = now + job_.context.stop_poll;
    }
  }

  void check_stopped() {
    // A missing process row is not taken as a stop. "failed" is, so a process settled from outside
    // also ends its run as cancelled.
    auto row = pool_.exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(job_.process_id)})
                   .maybe_one();
    if (row && (row->get<std::string>(0) == "stopping" || row->get<std::string>(0) == "failed"))
      throw RunEnd{"cancelled", "Stopped by user"};
  }

  void update(std::string_view sql, std::initializer_list<pg::Param> params) {
    // `sql` must select by run_id alone, because no row hit is read as a deleted run.
    if (pool_.exec(sql, params).rows_affected() == 0) throw RunRemoved{};
  }

  void warn(std::string text) {
    // Warnings past the limit are left out without a trace, which bounds the size of the stored
    // list.
    if (warnings_.size() < kMaxWarnings) warnings_.emplace_back(std::move(text));
  }

  // The final status, in one statement with the withdrawal of what a failed run queued.
  void finish(const std::string& status, const std::optional<std::string>& error) {
    try {
      // `finished` hands the run's owner to the outer UPDATE as reviewer; PostgreSQL carries it
      // out even when the outer part matches nothing, as on success. A deleted run yields no row,
      // so no change is touched. The stage is cleared on success and otherwise kept, showing how
      // far the run came.
      pool_.exec(
          "WITH finished AS (UPDATE extraction_runs SET status = $2, error = $3, stage = CASE WHEN $2 = "
          "'succeeded' THEN NULL ELSE stage END, warnings = $4, finished_at = now(), updated_at = now() "
          "WHERE run_id = $1 RETURNING run_id, user_id) "
          "UPDATE pending_entity_changes c SET status = 'rejected', reviewed_by = f.user_id, reviewed_at = "
          "now() "
          "FROM finished f WHERE $2 <> 'succeeded' AND c.source_type = 'extraction' AND c.source_id = "
          "f.run_id "
          "AND c.status = 'pending'",
          {pg::uuid(job_.run_id), pg::text(status), pg::text(error),
           pg::jsonb(platform::json::to_string(warnings_))});
    } catch (const std::exception& e) {
      // Logged, not thrown: nothing above the detached task could settle the run instead.
      log::error(kTarget, "could not record the end of extraction run {}: {}", job_.run_id.str(), e.what());
    }
    log::info(kTarget, "extraction run {} {}{}", job_.run_id.str(), status, error ? ": " + *error : "");
  }

  Job job_;
  // Bound to the pool itself, not to job_, so it stays valid when the Run is moved into the task.
  // It is initialised from job_, which must therefore stay declared before it.
  pg::Pool& pool_;
  bj::array warnings_;
};

// Registers the stored run's process and starts its task; a failed registration fails the run.
ExtractionRun start(const RunContext& context, const Uuid& user_id, const ExtractionRun& run,
                    const std::string& type_name) {
  Uuid process_id;
  try {
    process_id = context.gate->enqueue(*context.pool, user_id, process_gate::ProcessKind::Extract, run.run_id,
                                       "Extract \u00b7 " + type_name + " \u00b7 " + run.source_label,
                                       context.model, std::nullopt);
    // Stored before the task is spawned, so the row already names its process when work begins.
    context.pool->exec("UPDATE extraction_runs SET process_id = $2 WHERE run_id = $1",
                       {pg::uuid(run.run_id), pg::uuid(process_id)});
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // A second failure here is swallowed so that the caller gets the first one: the bare throw
    // below rethrows `e`.
    try {
      context.pool->exec(
          "UPDATE extraction_runs SET status = 'failed', error = $2, finished_at = now() WHERE run_id = $1",
          {pg::uuid(run.run_id), pg::text("Could not queue the run: " + message)});
    } catch (const std::exception&) {
    }
    throw;
  }
  // The answer is the run as it was queued; the task may be past that already.
  ExtractionRun queued = run;
  // `run` was read before the UPDATE above, so the id is filled in by hand.
  queued.process_id = process_id;
  platform::spawn_detached(Run(Job{context, user_id, run.run_id, process_id}));
  return queued;
}

// Filled by position in create_run, create_run_from_paste and rerun, so a field added or moved
// here must be changed there too.
struct NewRun {
  Uuid entity_type_id;
  std::string source_kind;
  std::optional<Uuid> document_id;
  // Set for pasted text only; kept in the row so that a rerun can copy it.
  std::optional<std::string> source_text;
  std::string source_label;
  std::optional<std::string> instructions;
  std::optional<std::string> model;
  // Set by rerun, which also looks it up to refuse a second rerun of the same run.
  std::optional<Uuid> replaces_run_id;
};

// `Exec` is the pool or an open transaction. rerun passes its transaction, so the new run appears
// together with the withdrawal of the old one's changes.
template <class Exec>
ExtractionRun insert_run(Exec& exec, const Uuid& user_id, const NewRun& r) {
  // Bytes of the pasted text; 0 for a document, whose length the task fills in.
  const std::int64_t chars = r.source_text ? static_cast<std::int64_t>(r.source_text->size()) : 0;
  auto row =
      exec.exec(
              "INSERT INTO extraction_runs (user_id, entity_type_id, source_kind, document_id, source_text, "
              "source_label, source_chars, instructions, model, replaces_run_id) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING *, 0::int8 AS pending_count",
              {pg::uuid(user_id), pg::uuid(r.entity_type_id), pg::text(r.source_kind),
               pg::uuid(r.document_id), pg::text(r.source_text), pg::text(r.source_label), pg::int8(chars),
               pg::text(r.instructions), pg::text(r.model), pg::uuid(r.replaces_run_id)})
          .one();
  return ExtractionRun::from_row(row);
}

// Checked before a run is stored, so that no run waits for a gate that is not there.
void require_gate(const RunContext& context) {
  if (!context.gate) throw AppError::internal("the process gate is not running");
}

std::optional<std::string> blank_to_none(const std::optional<std::string>& text) {
  // Only the test trims: "  a " is returned with its spaces, "   " becomes none.
  if (!text || platform::text::trim(*text).empty()) return std::nullopt;
  return text;
}

std::vector<Uuid> pending_ids(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id) {
  auto result = db([&] {
    // change_id breaks ties between equal times, so the changes are acted on in a fixed order,
    // oldest first.
    return pool.exec(
        "SELECT change_id FROM pending_entity_changes WHERE user_id = $1 AND source_type = 'extraction' AND "
        "source_id = $2 AND status = 'pending' ORDER BY created_at, change_id",
        {pg::uuid(user_id), pg::uuid(run_id)});
  });
  std::vector<Uuid> ids;
  ids.reserve(static_cast<std::size_t>(result.size()));
  for (auto row : result) ids.push_back(row.get<Uuid>(0));
  return ids;
}

BulkPendingChangeResponse act_on_all(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id,
                                     std::string_view action) {
  // Also the ownership check: a run of another user ends here as not found.
  const auto run = get_run(pool, user_id, run_id);
  // An active run may still queue changes, which the list of ids taken below would miss.
  if (run.status == "queued" || run.status == "running") throw AppError::conflict(kStillRunningText);
  return pending_change_service::bulk_action(pool, user_id, pending_ids(pool, user_id, run_id), action);
}

}  // namespace

ExtractionRun create_run(const RunContext& context, const Uuid& user_id, const CreateRunRequest& body) {
  require_gate(context);
  check_instructions(body.instructions);
  const auto type = owned_type(*context.pool, user_id, body.entity_type_id);
  // Type and document are checked before the insert, so a refused request leaves no run behind.
  const auto document = converted_document(*context.pool, user_id, body.document_id);
  // "/in/report.pdf" gives "report.pdf". A path ending in a slash has no file name, so the whole
  // path is used. An overlong label is cut here, whereas a pasted text's label, which the caller
  // chose, is refused.
  std::string label = std::filesystem::path(document.source_path).filename().string();
  if (label.empty()) label = document.source_path;
  NewRun r{type.entity_type_id,
           "document",
           body.document_id,
           std::nullopt,
           cut_utf8(label, kMaxLabelBytes),
           blank_to_none(body.instructions),
           context.model,
           std::nullopt};
  const auto run = db([&] { return insert_run(*context.pool, user_id, r); });
  return start(context, user_id, run, type.name);
}

ExtractionRun create_run_from_paste(const RunContext& context, const Uuid& user_id,
                                    const CreateRunFromPasteRequest& body) {
  require_gate(context);
  // Trimmed for this test only; the text is stored as it was sent.
  if (platform::text::trim(body.text).empty()) throw AppError::bad_request("text must not be empty");
  if (body.text.size() > kMaxPasteBytes)
    throw AppError::bad_request("text must be at most " + std::to_string(kMaxPasteBytes) + " bytes");
  if (body.label && body.label->size() > kMaxLabelBytes)
    throw AppError::bad_request("label must be at most " + std::to_string(kMaxLabelBytes) + " bytes");
  check_instructions(body.instructions);
  const auto type = owned_type(*context.pool, user_id, body.entity_type_id);
  NewRun r{type.entity_type_id,
           "paste",
           std::nullopt,
           body.text,
           blank_to_none(body.label).value_or("Pasted text"),
           blank_to_none(body.instructions),
           context.model,
           std::nullopt};
  const auto run = db([&] { return insert_run(*context.pool, user_id, r); });
  return start(context, user_id, run, type.name);
}

ExtractionRun get_run(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id) {
  // Filtering by user in the query makes another user's run look the same as one that does not
  // exist.
  auto row = db([&] {
    return pool
        .exec(std::string(kRunSelect) + "WHERE r.run_id = $1 AND r.user_id = $2",
              {pg::uuid(run_id), pg::uuid(user_id)})
        .maybe_one();
  });
  if (!row) throw AppError::not_found("Extraction run not found");
  return ExtractionRun::from_row(*row);
}

BulkPendingChangeResponse approve_all(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id) {
  return act_on_all(pool, user_id, run_id, "approve");
}

BulkPendingChangeResponse reject_all(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id) {
  return act_on_all(pool, user_id, run_id, "reject");
}

// Replaces a finished run by a new one with the same source. The checks, the withdrawal and the
// insert share one transaction; an error thrown in between leaves it uncommitted, with the old
// run's changes still pending.
ExtractionRun rerun(const RunContext& context, const Uuid& user_id, const Uuid& run_id,
                    const RerunRequest& body) {
  require_gate(context);
  check_instructions(body.instructions);
  auto& pool = *context.pool;
  std::string type_name;
  auto run = db([&] {
    auto tx = pool.begin();
    // The row lock makes two reruns of the same run take turns. Under PostgreSQL's default
    // isolation the second waits here, then finds the first one's row by replaces_run_id and gets
    // the conflict.
    auto old = tx.exec("SELECT * FROM extraction_runs WHERE run_id = $1 AND user_id = $2 FOR UPDATE",
                       {pg::uuid(run_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!old) throw AppError::not_found("Extraction run not found");
    const auto status = old->get<std::string>("status");
    if (status == "queued" || status == "running") throw AppError::conflict(kStillRunningText);
    // A run has at most one successor; to go on, the newest run of the chain is the one to rerun.
    if (auto later =
            tx.exec("SELECT run_id FROM extraction_runs WHERE replaces_run_id = $1", {pg::uuid(run_id)})
                .maybe_one())
      throw AppError::conflict("Extraction run was already rerun as " + later->get<Uuid>(0).str());
    auto type = tx.exec("SELECT name FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2",
                        {pg::uuid(old->get<Uuid>("entity_type_id")), pg::uuid(user_id)})
                    .maybe_one();
    if (!type) throw AppError::not_found("Entity type not found");
    type_name = type->get<std::string>(0);
    // Instructions have three cases: absent in the request keeps the old run's, blank clears them,
    // and other text replaces them. The model comes from the present context, not from the old
    // run.
    NewRun r{old->get<Uuid>("entity_type_id"),
             old->get<std::string>("source_kind"),
             old->get<std::optional<Uuid>>("document_id"),
             old->get<std::optional<std::string>>("source_text"),
             old->get<std::string>("source_label"),
             body.instructions ? blank_to_none(body.instructions)
                               : old->get<std::optional<std::string>>("instructions"),
             context.model,
             run_id};
    if (r.source_kind == "document") {
      if (!r.document_id) throw AppError::not_found("Document not found");
      auto doc =
          tx.exec(
                "SELECT last_extraction_status FROM extracted_documents WHERE id = $1 AND "
                "COALESCE(user_id, $3) = $2",
                {pg::uuid(*r.document_id), pg::uuid(user_id), pg::uuid(*Uuid::parse(auth::kDefaultUserId))})
              .maybe_one();
      if (!doc) throw AppError::not_found("Document not found");
    }
    // Changes already approved or rejected keep their status; only those still waiting are
    // withdrawn.
    tx.exec(
        "UPDATE pending_entity_changes SET status = 'rejected', reviewed_by = $2, reviewed_at = now() "
        "WHERE source_type = 'extraction' AND source_id = $1 AND status = 'pending'",
        {pg::uuid(run_id), pg::uuid(user_id)});
    auto inserted = insert_run(tx, user_id, r);
    tx.commit();
    return inserted;
  });
  // Called after the commit, because the gate and the task work through the pool and would not see
  // an uncommitted row.
  return start(context, user_id, run, type_name);
}

TypeDependents type_dependents(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  // Called for its not-found error alone; the type it returns is not needed.
  owned_type(pool, user_id, entity_type_id);
  TypeDependents out;
  out.entity_type_id = entity_type_id;
  auto counts = db([&] {
    return pool
        .exec(
            "SELECT COUNT(*), COUNT(*) FILTER (WHERE r.status IN ('queued', 'running')), "
            "(SELECT COUNT(*) FROM pending_entity_changes p JOIN extraction_runs q ON q.run_id = p.source_id "
            "WHERE p.source_type = 'extraction' AND p.status = 'pending' AND q.entity_type_id = $1 AND "
            "q.user_id = $2) FROM extraction_runs r WHERE r.entity_type_id = $1 AND r.user_id = $2",
            {pg::uuid(entity_type_id), pg::uuid(user_id)})
        .one();
  });
  out.run_count = counts.get<std::int64_t>(0);
  out.active_run_count = counts.get<std::int64_t>(1);
  out.pending_change_count = counts.get<std::int64_t>(2);
  // Only the newest 50 runs are listed, while the counts above cover them all: with 60 runs,
  // run_count is 60 and `runs` holds 50.
  auto rows = db([&] {
    return pool.exec(std::string(kRunSelect) +
                         "WHERE r.entity_type_id = $1 AND r.user_id = $2 ORDER BY r.created_at DESC LIMIT 50",
                     {pg::uuid(entity_type_id), pg::uuid(user_id)});
  });
  for (auto row : rows) out.runs.push_back(ExtractionRun::from_row(row));
  return out;
}

// Fails the queued and running runs of all users, so it belongs before any run is started: a live
// task would find its row marked failed under it.
void sweep_interrupted(pg::Pool& pool) {
  try {
    auto tx = pool.begin();
    auto swept = tx.exec(
        "UPDATE extraction_runs SET status = 'failed', error = $1, finished_at = now(), updated_at = now() "
        "WHERE status IN ('queued', 'running') RETURNING run_id, user_id",
        {pg::text(kRestartText)});
    std::vector<Uuid> ids;
    for (auto row : swept) ids.push_back(row.get<Uuid>(0));
    // With no ids, ANY over an empty array matches nothing, so the statement needs no guard.
    tx.exec(
        "UPDATE pending_entity_changes c SET status = 'rejected', reviewed_by = r.user_id, reviewed_at = "
        "now() "
        "FROM extraction_runs r WHERE r.run_id = ANY($1) AND c.source_type = 'extraction' AND "
        "c.source_id = r.run_id AND c.status = 'pending'",
        {pg::uuid_array(ids)});
    tx.commit();
    if (!swept.empty()) log::info(kTarget, "{} extraction run(s) interrupted by the restart", swept.size());
  } catch (const std::exception& e) {
    // Logged and not passed on, so the caller continues; without the commit neither update takes
    // effect.
    log::error(kTarget, "could not settle the extraction runs of an earlier process: {}", e.what());
  }
}

}  // namespace zarvo_backend::services::extraction_run_service
