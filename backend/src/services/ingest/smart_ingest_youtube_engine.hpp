#pragma once
// One video to one Markdown file: Gemini watches the video (it is handed the video's URL as
// file data, with a system prompt) and writes its summary, which replaces the output file by
// one rename. The lineage row of the file says where the run is ("loading_api_key",
// "requesting_gemini", "streaming", "writing_file") and how it ended. Only the URL leaves the
// machine; the file holds exactly what the model wrote.
//
//   auto job = smart_ingest_youtube_engine::enqueue_extract_youtube_url(
//       pool, "https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ", "/out/title-dQw4w9WgXcQ.md",
//       "gemini-2.5-flash", std::nullopt, std::nullopt, user_id);
//   auto outcome = smart_ingest_youtube_engine::extract_one_youtube_url(
//       pool, {user_id, url, video_id, "/out/title-dQw4w9WgXcQ.md", prompt, "gemini-2.5-flash"},
//       endpoints, [&](std::string_view step) { show(step); }, stop);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Connection;
}  // namespace platform::pg

namespace zarvo_backend::services::smart_ingest_youtube_engine {

inline constexpr std::string_view kProvider = "gemini";
inline constexpr std::string_view kVideoMimeType = "video/mp4";
inline constexpr std::uint32_t kMaxOutputTokens = 32768;
// The video site's hosts: the short-link host (matched alone) and the main domain (matched
// with any subdomain or none). The title look-up asks the main domain's "www" host.
inline constexpr std::string_view kShortLinkHost = "youtu.be";
inline constexpr std::string_view kMainDomain = "youtube.com";
inline constexpr std::string_view kOembedBaseUrl = "https://www.youtube.com";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com";
// The whole title look-up, connection to body.
inline constexpr std::chrono::seconds kOembedLimit{5};
// The longest silence of Gemini's answer stream.
inline constexpr std::chrono::seconds kGeminiIdleLimit{600};
inline constexpr std::size_t kSlugMaxBytes = 80;

inline constexpr std::string_view kStepLoadingApiKey = "loading_api_key";
inline constexpr std::string_view kStepRequestingGemini = "requesting_gemini";
inline constexpr std::string_view kStepStreaming = "streaming";
inline constexpr std::string_view kStepWritingFile = "writing_file";

inline constexpr std::string_view kMissingKeyText =
    "Set your Gemini API key in Settings \u2192 LLM before running YouTube ingestion.";
inline constexpr std::string_view kEmptyAnswerText = "Gemini returned empty content.";

// Where the run's two outside services are. The start-up fills them from AppState
// (ZARVO_GEMINI_URL, ZARVO_OEMBED_URL); tests point them at local servers.
struct Endpoints {
  std::string gemini_base_url = std::string(kGeminiBaseUrl);
  std::string oembed_base_url = std::string(kOembedBaseUrl);
  std::chrono::milliseconds gemini_idle_limit = kGeminiIdleLimit;
  std::chrono::milliseconds oembed_limit = kOembedLimit;
};

// What one run converts.
struct YoutubeJob {
  // Whose stored Gemini key the run spends.
  platform::Uuid user_id;
  // As queued (the submit route stores it trimmed): sent to Gemini, kept as `source_path`
  // and `video_url`.
  std::string url;
  std::string video_id;
  // The .md file to produce: an absolute path; its folders are reached without following
  // links. The caller has checked it against the allowed folders.
  std::string output_path;
  std::string system_prompt;
  std::string model;
};

struct YoutubeExtractionOutcome {
  // The title this run looked up; none when the look-up found none.
  std::optional<std::string> video_title;
  platform::Uuid document_id;
  std::uint64_t content_length = 0;
  // Of the last usage event of the answer; 0 without one.
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// Receives each step name as the run reaches it (after the row says so). It may block: the
// run waits for it.
using ProgressSink = std::function<void(std::string_view step)>;

// Converts the video now. Throws AppError: bad_request for the refusals (a file or folder at
// the output that no row owns, a locked row, an output edited since it was written (the row
// then says "blocked_unsaved_edits" and the file stays as it is), no stored key, a model name
// that check_model_name refuses), internal for a failed key read and file failures, llm for
// Gemini's failures and an empty answer, database for failed statements of its own. Throws
// smart_ingest_engine::Interrupted when `stop` fires while Gemini answers: the row stays
// "running" and nothing is written, so the next run starts over.
YoutubeExtractionOutcome extract_one_youtube_url(platform::pg::Pool& pool, const YoutubeJob& job,
                                                 const Endpoints& endpoints = {},
                                                 const ProgressSink& progress = {},
                                                 std::stop_token stop = {});

// Model names go into the path of Gemini's URL: only [A-Za-z0-9._-]+ is taken. Throws
// AppError bad_request naming the rule otherwise.
void check_model_name(std::string_view model);
bool is_valid_model_name(std::string_view model);

// The video id of a YouTube URL: a short link, a watch page's "v=", a shorts or embed page;
// none for anything else (and for bytes that are not UTF-8).
std::optional<std::string> parse_video_id(std::string_view text);
// A file-name stem: ASCII letters lower-cased and digits kept, separators folded into single
// hyphens, everything else dropped, no hyphen at the end, at most 80 bytes; "video" when
// nothing is left.
std::string slugify(std::string_view title);
// slugify(title) (or "video"), "-", the video id, ".md".
std::string filename_for(const std::optional<std::string>& title, std::string_view video_id);
// The video's title from the oEmbed endpoint under `oembed_base_url` ("/oembed?url=…&format=json"),
// within `limit` for the whole request; none on any failure or when `stop` fires.
std::optional<std::string> fetch_oembed_title(std::string_view video_url,
                                              std::string_view oembed_base_url = kOembedBaseUrl,
                                              std::chrono::milliseconds limit = kOembedLimit,
                                              std::stop_token stop = {});
// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// Writes the step (`current_step`, `step_started_at`) to the row, then hands it to `progress`
// when given. A failed statement is logged at debug level and has no other effect.
void report_step(platform::pg::Pool& pool, std::string_view step, const platform::Uuid& document_id,
                 const ProgressSink& progress = {});
// The row says 'failed' with the message and kind. A failed statement is dropped.
void mark_failed(platform::pg::Pool& pool, const platform::Uuid& document_id, std::string_view message,
                 std::string_view error_kind);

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
