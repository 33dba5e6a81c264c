#pragma once
// A batch of videos queued for summaries: each video's output file in the chosen folder, its
// lineage row made or refreshed as "pending" and one job per video. The checks of every video
// come before any write, and the writes of the whole batch are one transaction, so a refused
// video queues nothing.

#include <optional>
#include <string>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_youtube_submit {

// One video of a batch, its title already looked up.
struct SubmittedVideo {
  std::string url;  // trimmed
  std::string video_id;
  std::optional<std::string> title;
};

struct QueuedVideo {
  platform::Uuid job_id;
  platform::Uuid document_id;
  std::string url;
  std::string video_id;
  std::string expected_output_path;
};

struct Batch {
  // Canonical, checked against the caller's write folders.
  std::string output_folder;
  std::vector<SubmittedVideo> videos;
  std::string model;
  std::optional<platform::Uuid> template_id;
  std::optional<std::string> system_prompt_override;
  // Whose Gemini key the jobs spend.
  platform::Uuid user_id;
};

// Queues the batch in one transaction and answers one entry per video, in order. Refuses
// (bad_request, nothing written) a video whose output file's row is locked or whose output
// exists without a row; AppError database when a statement fails (nothing written).
std::vector<QueuedVideo> queue_batch(platform::pg::Pool& pool, const Batch& batch);

}  // namespace zarvo_backend::services::smart_ingest_youtube_submit
