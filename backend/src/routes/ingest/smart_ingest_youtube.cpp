/*
 * Takes a list of video URLs and queues one batch of summary jobs, and reads and changes the
 * settings for such jobs. A submit has two stages: the handler checks the request and fills a
 * Batch, then a deferred task looks up the titles, adds them to the batch and queues it. The batch
 * is moved from one stage to the other, so they share no mutable state. Nothing is queued until
 * all checks have passed and the look-ups have ended.
 */
#include "routes/ingest/smart_ingest_youtube.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "platform/json_record.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"
#include "services/ingest/smart_ingest_youtube_settings_service.hpp"
#include "services/ingest/smart_ingest_youtube_submit.hpp"

namespace zarvo_backend::routes::smart_ingest {

ZARVO_JSON_RECORD_IMPL(SubmitYoutubeRequest)
ZARVO_JSON_RECORD_IMPL(YoutubeJobSubmission)
ZARVO_JSON_RECORD_IMPL(SubmitYoutubeResponse)

namespace http = platform::http;
namespace yt_engine = services::smart_ingest_youtube_engine;
namespace yt_submit = services::smart_ingest_youtube_submit;
namespace yt_settings = services::smart_ingest_youtube_settings_service;
using error::AppError;

namespace {

// Title look-ups that run at once; each is bounded by its own limit.
constexpr std::size_t kTitleLookups = 8;

// Resolves the folder first and judges only the result. The canonical text, not the caller's
// spelling, is tested against the roots and returned, so the path that was checked is also the
// path the batch uses. Testing the raw text would let a path containing ".." look as if it lay
// under a root that it leaves.
std::string canonical_output_folder(const std::string& folder, const std::vector<std::string>& roots) {
  // Cleared so that a value left by an earlier call is not reported as the cause. If canonical
  // fails without setting errno, the message below falls back to EINVAL.
  errno = 0;
  const auto canonical = platform::safe_files::canonical(folder);
  if (!canonical)
    throw AppError::bad_request("output_folder cannot be canonicalized (" +
                                platform::safe_files::os_error_text(errno ? errno : EINVAL) +
                                "); does the folder exist?");
  if (!platform::safe_files::is_folder(*canonical))
    throw AppError::bad_request("output_folder must be a directory.");
  const std::string text = *canonical;
  if (!platform::path_scope::path_under_any_root(text, roots))
    throw AppError::bad_request("output_folder is outside the supplied Write Allowlist.");
  return text;
}

// The title of each distinct URL, looked up a few at a time; a fired `stop` ends the look-ups
// that have not started (they count as none).
std::map<std::string, std::optional<std::string>> look_up_titles(
    const std::vector<yt_submit::SubmittedVideo>& videos, const std::string& oembed_base_url,
    std::stop_token stop) {
  // Keeps the first occurrence of each URL, in order. The comparison is by text, so two spellings
  // of one video's address are looked up separately. The linear search stays cheap because the
  // handler caps the list.
  std::vector<std::string> urls;
  for (const auto& v : videos)
    if (std::find(urls.begin(), urls.end(), v.url) == urls.end()) urls.push_back(v.url);
  // Sized in full before any thread starts. Each thread then writes only to elements whose index
  // it drew, so no lock is needed and the vector never reallocates under them.
  std::vector<std::optional<std::string>> titles(urls.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to exactly one thread. The stop is tested after an
    // index is drawn, so that title simply stays empty. At the end each thread draws one index
    // past the list and leaves, which is why next may finish above urls.size().
    for (std::size_t i = next++; i < urls.size() && !stop.stop_requested(); i = next++)
      titles[i] = yt_engine::fetch_oembed_title(urls[i], oembed_base_url, yt_engine::kOembedLimit, stop);
  };
  {
    // The inner block is there for its closing brace: the jthread destructors join there, so all
    // titles are written before they are read below.
    std::vector<std::jthread> lookups;
    // Counting starts at 1 because the calling thread works too. With 3 URLs, min(8, 3) is 3, so 2
    // threads are started; with 20 it is 8, so 7 are started; with 1 none is.
    for (std::size_t t = 1; t < std::min(kTitleLookups, urls.size()); ++t) lookups.emplace_back(work);
    work();
  }
  std::map<std::string, std::optional<std::string>> out;
  for (std::size_t i = 0; i < urls.size(); ++i) out[urls[i]] = std::move(titles[i]);
  return out;
}

// The checks run from cheap to costly: counts first, then the folder on disk, then the stored
// settings if no model was sent.
http::Response submit_youtube(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<SubmitYoutubeRequest>(request);

  // 1-7: every check, before anything is looked up or written.
  if (body.urls.empty()) throw AppError::bad_request("urls must contain at least one URL.");
  // Counts the entries as sent, before blank ones are dropped, so blanks and duplicates use up the
  // cap.
  if (body.urls.size() > kMaxSubmitUrls)
    throw AppError::bad_request("too many URLs in a single submit (" + std::to_string(body.urls.size()) +
                                "); cap is " + std::to_string(kMaxSubmitUrls) + ".");
  std::vector<std::string> roots;
  // Empty strings are dropped before the test, so a list holding only "" is refused just like an
  // empty list.
  for (const auto& r : body.fs_write_roots)
    if (!r.empty()) roots.push_back(r);
  if (roots.empty()) throw AppError::bad_request("fs_write_roots must contain at least one directory.");
  yt_submit::Batch batch;
  batch.output_folder = canonical_output_folder(body.output_folder, roots);
  // A missing or blank model means the stored one. The settings are read only in that case.
  if (body.model && !platform::text::trim(*body.model).empty()) {
    batch.model = *body.model;
  } else {
    batch.model = yt_settings::get(*pool).model;
  }
  // Stands after the choice so that a stored name is checked just like one from the request.
  yt_engine::check_model_name(batch.model);
  // An override of only white space leaves the batch field unset, the same as sending none.
  if (body.system_prompt_override) {
    const auto trimmed = platform::text::trim(*body.system_prompt_override);
    if (!trimmed.empty()) batch.system_prompt_override = std::string(trimmed);
  }
  batch.template_id = body.template_id;
  batch.user_id = caller.user_id;
  // Blank entries are skipped, but one unrecognised URL refuses the whole submit. Duplicates stay
  // as separate videos and later share one title. The title is left empty until the deferred task
  // fills it in.
  for (const auto& entry : body.urls) {
    const std::string url(platform::text::trim(entry));
    if (url.empty()) continue;
    auto id = yt_engine::parse_video_id(url);
    if (!id) throw AppError::bad_request("Not a recognisable YouTube URL: " + url);
    batch.videos.push_back({url, std::move(*id), std::nullopt});
  }
  // Needed besides the first test on urls: a list such as [" "] is not empty, yet yields no video.
  if (batch.videos.empty()) throw AppError::bad_request("urls must contain at least one non-empty URL.");

  // 8: the title look-ups take up to 5 s each, so they run on the executor of outside calls and
  // the answer waits there, holding no handler. A client that leaves stops them; nothing is
  // written then.
  return http::defer_to(
      long_work::general(), http::OnLeave::Stop,
      [pool, batch = std::move(batch), oembed = state.oembed_base_url](std::stop_token stop) mutable {
        const auto titles = look_up_titles(batch.videos, oembed, stop);
        // Must stand between the look-ups and queue_batch. A stop leaves titles missing for URLs
        // that were never tried, and such a batch must not be queued. After this point the stop is
        // no longer consulted.
        if (stop.stop_requested()) throw AppError::bad_request("submit cancelled");
        // The key is present for each video, since the map was built from these same URLs. A
        // failed look-up is an empty value under its key, so at() does not throw for it and the
        // video is queued without a title.
        for (auto& v : batch.videos) v.title = titles.at(v.url);
        SubmitYoutubeResponse out;
        for (auto& q : yt_submit::queue_batch(*pool, batch))
          out.jobs.push_back({q.job_id, q.document_id, std::move(q.url), std::move(q.video_id),
                              std::move(q.expected_output_path)});
        // 202 because the jobs are only queued at this point; the client gets their ids and the
        // expected output paths, not finished files.
        return http::Response::json(202, platform::json::to_string(out));
      });
}

http::Response get_youtube_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  return json_ok(yt_settings::get(*pool));
}

// Answers with the result of update itself, where the vision settings route makes a second read.
http::Response update_youtube_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  const auto body = json_body<models::smart_ingest::UpdateSmartIngestYoutubeSettings>(request);
  return json_ok(yt_settings::update(*pool, body));
}

}  // namespace

void register_youtube_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/smart-ingest/youtube/submit", submit_youtube);
  registry.add("GET", "/api/smart-ingest/youtube/settings", get_youtube_settings);
  registry.add("PATCH", "/api/smart-ingest/youtube/settings", update_youtube_settings);
}

}  // namespace zarvo_backend::routes::smart_ingest
