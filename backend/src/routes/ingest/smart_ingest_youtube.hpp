#pragma once
// Video summaries: a batch of up to 50 video links queued for the worker, and the video
// defaults (the model the form starts with, a default output folder).

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::smart_ingest {

inline constexpr std::size_t kMaxSubmitUrls = 50;

struct SubmitYoutubeRequest {
  std::vector<std::string> urls;
  std::string output_folder;
  std::vector<std::string> fs_write_roots;
  std::optional<std::string> model;
  std::optional<platform::Uuid> template_id;
  std::optional<std::string> system_prompt_override;
};
BOOST_DESCRIBE_STRUCT(SubmitYoutubeRequest, (),
                      (urls, output_folder, fs_write_roots, model, template_id, system_prompt_override))
ZARVO_JSON_RECORD(SubmitYoutubeRequest)

struct YoutubeJobSubmission {
  platform::Uuid job_id;
  platform::Uuid document_id;
  std::string url;
  std::string video_id;
  std::string expected_output_path;
};
BOOST_DESCRIBE_STRUCT(YoutubeJobSubmission, (), (job_id, document_id, url, video_id, expected_output_path))
ZARVO_JSON_RECORD(YoutubeJobSubmission)

struct SubmitYoutubeResponse {
  std::vector<YoutubeJobSubmission> jobs;
};
BOOST_DESCRIBE_STRUCT(SubmitYoutubeResponse, (), (jobs))
ZARVO_JSON_RECORD(SubmitYoutubeResponse)

// POST /api/smart-ingest/youtube/submit, GET and PATCH /api/smart-ingest/youtube/settings.
void register_youtube_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::smart_ingest
