#pragma once
// Extraction runs: a converted document's Markdown or pasted text read by the user's model into
// rows of one entity type, matched with the stored rows by the type's key fields and proposed as
// pending changes (source type "extraction", the run as source).
//
// Starting a run checks the type and the source, stores the run 'queued', registers its process
// row (kind "extract") and answers; the run itself is a task of its own that waits for a permit
// of the process gate and holds it for its whole length. Its stages, recorded in `stage`:
// "reading" (the source's text, cut into passages within the model's budget), "extracting" (one
// model call per passage; its JSON rows read against the type's fields), "matching" (stage three)
// and "queuing" (one pending change per proposal). A model that sends nothing for the idle limit,
// an answer not shaped as asked, or a failed statement fails the run with its message; changes it
// had queued by then are withdrawn (rejected), so a failed run leaves nothing pending. A stop of
// its process between passages or while the model is silent ends it 'cancelled'.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "models/entities/orchestration_pending.hpp"
#include "models/ingest/extraction.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_llm_core::provider {
class LlmProvider;
}
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}

namespace zarvo_backend::services::extraction_run_service {

using models::extraction::CreateRunFromPasteRequest;
using models::extraction::CreateRunRequest;
using models::extraction::ExtractionRun;
using models::extraction::RerunRequest;
using models::extraction::TypeDependents;
using models::orchestration::BulkPendingChangeResponse;

inline constexpr std::size_t kMaxPasteBytes = 2'000'000;
inline constexpr std::size_t kMaxDocumentBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxLabelBytes = 250;
inline constexpr std::size_t kMaxWarnings = 20;
inline constexpr const char* kStillRunningText = "Extraction run is still running";
inline constexpr const char* kRestartText = "Interrupted by server restart";

// What a run needs beyond the request: the pool and gate it runs on, the user's model, and the
// passage budget of that model in bytes (none: the settings' passage size alone).
struct RunContext {
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<process_gate::ProcessGate> gate;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider;
  std::optional<std::string> model;
  std::optional<std::size_t> passage_budget;
  // A shorter idle limit than the settings' (tests), and how often a run waiting on its model
  // looks whether its process was stopped.
  std::optional<std::chrono::milliseconds> idle_limit;
  std::chrono::milliseconds stop_poll{std::chrono::seconds(1)};
};

// A run over the caller's converted document. Throws AppError: not found "Entity type not found"
// or "Document not found" (another user's included); bad request for a document not converted
// yet or bad instructions; database; a failed process registration (the run is then failed).
ExtractionRun create_run(const RunContext& context, const platform::Uuid& user_id,
                         const CreateRunRequest& body);

// A run over pasted text. Throws AppError: bad request "text must not be empty", "text must be
// at most 2000000 bytes", label or instructions too long; not found as above.
ExtractionRun create_run_from_paste(const RunContext& context, const platform::Uuid& user_id,
                                    const CreateRunFromPasteRequest& body);

// The caller's run with its pending count. Throws AppError: not found "Extraction run not found".
ExtractionRun get_run(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& run_id);

// Approves (or rejects) every change of the run still pending, through the review queue's bulk
// action (verification "keep"). Throws AppError: not found; conflict "Extraction run is still
// running" while it may queue more.
BulkPendingChangeResponse approve_all(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const platform::Uuid& run_id);
BulkPendingChangeResponse reject_all(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const platform::Uuid& run_id);

// A new run over the same source, replacing `run_id`: in one transaction that holds the replaced
// run's row, its pending changes are rejected and the new run stored; then it starts as a new
// run does. Throws AppError: not found; conflict while the replaced run is still running or when
// it was rerun before ("Extraction run was already rerun as <id>").
ExtractionRun rerun(const RunContext& context, const platform::Uuid& user_id, const platform::Uuid& run_id,
                    const RerunRequest& body);

// The caller's runs of the caller's type, those still working and their pending changes. Throws
// AppError: not found "Entity type not found".
TypeDependents type_dependents(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& entity_type_id);

// At start-up: every run an earlier process left queued or running failed "Interrupted by
// server restart", with its pending changes withdrawn. Logs a failure.
void sweep_interrupted(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::extraction_run_service
