/*
 * Queues summaries for a batch of videos. Each video in turn gets its output path, the check of
 * that path, its lineage row and its job, all on one transaction. A throw at any video leaves
 * before the commit, which also drops the rows and jobs of the videos before it.
 */
#include "services/ingest/smart_ingest_youtube_submit.hpp"

#include "error.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"

namespace zarvo_backend::services::smart_ingest_youtube_submit {

namespace pg = platform::pg;
namespace engine = smart_ingest_youtube_engine;
using error::AppError;
using platform::Uuid;

namespace {

// Avoids a double slash for a folder such as "/", because rows are found by comparing the path as
// text and two spellings would count as two files.
std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::vector<QueuedVideo> queue_batch(pg::Pool& pool, const Batch& batch) {
  std::vector<QueuedVideo> out;
  try {
    auto tx = pool.begin();
    for (const auto& video : batch.videos) {
      const std::string name = engine::filename_for(video.title, video.video_id);
      const std::string output = joined(batch.output_folder, name);
      // The database gets valid UTF-8, while the check on disk below uses the path's own bytes.
      const std::string output_text = platform::text::from_utf8_lossy(output);
      // Locked until the commit: a lock or a delete of the row meanwhile waits for the batch.
      const auto existing = tx.exec(
          "SELECT id, locked_at IS NOT NULL FROM extracted_documents WHERE extracted_path = $1 FOR UPDATE",
          {pg::text(output_text)});
      Uuid document_id;
      if (!existing.empty()) {
        document_id = existing[0].get<Uuid>(0);
        if (existing[0].get<bool>(1))
          throw AppError::bad_request("Lineage row for " + name + " is locked (" + document_id.str() +
                                      "); unlock before re-extracting.");
      } else {
        // Reached only without a row: where a row exists, a file at the path is expected and may
        // be extracted again.
        if (platform::safe_files::occupied(output))
          throw AppError::bad_request(
              "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite "
              "(" +
              output + ").");
        document_id = Uuid::v4();
      }
      // The id that counts is the one returned: when the path already has a row, that row keeps
      // its own id and the new one is dropped. A video without a title keeps the title stored
      // earlier, and the traces of the last run (error, step) are cleared.
      document_id =
          tx.exec(
                "INSERT INTO extracted_documents (id, source_path, extracted_path, last_extraction_status, "
                "video_id, video_url, video_title, user_id, updated_at) VALUES ($1, $2, $3, 'pending', $4, "
                "$2, "
                "$5, $6, now()) "
                "ON CONFLICT (extracted_path) DO UPDATE SET source_path = EXCLUDED.source_path, "
                "last_extraction_status = 'pending', video_id = EXCLUDED.video_id, video_url = "
                "EXCLUDED.video_url, "
                "video_title = COALESCE(EXCLUDED.video_title, extracted_documents.video_title), "
                "error_message = NULL, error_kind = NULL, current_step = NULL, step_started_at = NULL, "
                "updated_at = now() RETURNING id",
                {pg::uuid(document_id), pg::text(video.url), pg::text(output_text), pg::text(video.video_id),
                 pg::text(video.title), pg::uuid(batch.user_id)})
              .one()
              .get<Uuid>(0);
      // Written on the transaction's own connection, so the job and its row become visible
      // together at the commit.
      const Uuid job_id = engine::enqueue_extract_youtube_url(tx.connection(), video.url, video.video_id,
                                                              output_text, batch.model, batch.template_id,
                                                              batch.system_prompt_override, batch.user_id);
      out.push_back({job_id, document_id, video.url, video.video_id, output_text});
    }
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

}  // namespace zarvo_backend::services::smart_ingest_youtube_submit
