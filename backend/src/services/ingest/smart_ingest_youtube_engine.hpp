#pragma once
// One video to one Markdown file: Gemini watches the video and writes its summary. This file
// holds the queueing of such a job; the conversion and its helpers join it.
//
//   auto job = smart_ingest_youtube_engine::enqueue_extract_youtube_url(
//       pool, "https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ", "/out/title-dQw4w9WgXcQ.md",
//       "gemini-2.5-flash", std::nullopt, std::nullopt, user_id);

#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Connection;
}  // namespace platform::pg

namespace zarvo_backend::services::smart_ingest_youtube_engine {

// Queues one job of kind "extract_youtube_url" and answers its id. Its target names the URL,
// the video id, the output file, the model, the prompt template and override, and the user
// whose Gemini key the job spends ("user_id", left out when absent). AppError database on
// failure. The connection form writes inside the caller's transaction.
platform::Uuid enqueue_extract_youtube_url(platform::pg::Pool& pool, std::string_view url,
                                           std::string_view video_id, std::string_view output_path,
                                           std::string_view model,
                                           const std::optional<platform::Uuid>& template_id,
                                           const std::optional<std::string>& system_prompt_override,
                                           const std::optional<platform::Uuid>& user_id);
platform::Uuid enqueue_extract_youtube_url(platform::pg::Connection& conn, std::string_view url,
                                           std::string_view video_id, std::string_view output_path,
                                           std::string_view model,
                                           const std::optional<platform::Uuid>& template_id,
                                           const std::optional<std::string>& system_prompt_override,
                                           const std::optional<platform::Uuid>& user_id);

}  // namespace zarvo_backend::services::smart_ingest_youtube_engine
