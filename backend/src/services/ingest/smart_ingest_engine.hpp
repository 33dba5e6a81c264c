#pragma once
// One source file (a PDF or a single image) to one Markdown file, page by page, with the
// lineage row of the output kept up to date on the way. Text pages come from the text layer,
// image pages from the vision model. After every page the text so far goes to a partial file
// beside the output, so an interrupted run resumes after the pages it had finished; the
// finished text replaces the output by one rename. Between pages the row is read for a stop
// request, which ends the run for good.
//
//   auto job = smart_ingest_engine::enqueue_extract_file(pool, "/d/a.pdf", "/d/a.md", false);
//   auto outcome = smart_ingest_engine::extract_one_file(pool, "/d/a.pdf", "/d/a.md", false);

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"
#include "services/ingest/smart_ingest_vision.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::smart_ingest_engine {

// Joins the Markdown of consecutive pages; splits a partial file back into pages.
inline constexpr std::string_view kPageSeparator = "\n\n---\n\n";
inline constexpr std::string_view kPagePrompt =
    "Extract the contents of this page as well-formed Markdown. Preserve headings, lists, and table "
    "structure. "
    "Do not invent text not present in the image. Do not include commentary.";
// Characters (scalar values) of the previous page's Markdown sent with an image page.
inline constexpr std::size_t kTailChars = 200;
// The largest source a run reads.
inline constexpr std::uint64_t kMaxSourceBytes = 256ull * 1024 * 1024;
inline constexpr std::string_view kStoppedByUserText = "Extraction stopped by user.";

struct ExtractionOutcome {
  platform::Uuid document_id;
  std::optional<std::string> model_used;
  std::optional<std::string> provider_used;
  std::int32_t page_count = 0;
  std::int32_t pages_via_fast_path = 0;
  std::uint64_t content_length = 0;
};

// Thrown when the caller's stop token fired between pages or during a vision request. The row
// stays "running" and the partial file stays, so the next run resumes.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("extraction interrupted") {}
};

struct Options {
  // One vision request's limit.
  std::chrono::milliseconds vision_limit = smart_ingest_vision::kRequestLimit;
  // The source size limit.
  std::uint64_t max_source_bytes = kMaxSourceBytes;
  // The owner a new lineage row is written for (none: the built-in local user).
  std::optional<platform::Uuid> user_id;
};

// "COALESCE(<column>, '<the built-in local user>'::uuid) = $<param>": a row belongs to whoever
// queued it, and rows stored without an owner to the built-in local user.
std::string owned_by(std::string_view column, int param);

// `location` followed by ".partial".
std::string with_partial_path_str(std::string_view location);

// The refusal of an output whose partial file's name ("<name>.partial") would pass the 255
// bytes a folder entry may have, or none when it fits.
std::optional<std::string> output_name_refusal(std::string_view output_path);

// Queues one job of kind "extract_file" for `user_id` (none: the built-in local user) and
// answers its id. AppError database on failure.
platform::Uuid enqueue_extract_file(platform::pg::Pool& pool, std::string_view source_path,
                                    std::string_view output_path, bool force_vision,
                                    const std::optional<platform::Uuid>& user_id = std::nullopt);

// The SHA-256 of the regular file `path` (opened without following a link on the way or
// waiting on a pipe), read block by block; none when it cannot be read or `stop` fired.
std::optional<std::string> hash_source(const std::string& path, std::stop_token stop = {});

// A conversion that will not be tried again: the lineage row of `output_path` (made for
// `user_id` when there is none yet, as for a scanner's job) says "failed" with `error` and
// the source's hash as it is now, so an unchanged broken file is not queued again. A row
// that has moved on (locked, succeeded, stopped by the user) is left alone.
void record_final_failure(platform::pg::Pool& pool, const std::string& source_path,
                          const std::string& output_path, const std::string& error,
                          const std::optional<platform::Uuid>& user_id);

// Converts the file now for `options.user_id`'s row. Throws AppError (bad_request for refusals and for a
// user's stop, internal for file failures, database for failed statements; classification and vision errors
// as they come) or Interrupted when `stop` fires. Sources are opened without following a link and never wait
// on a pipe; the output folder is reached without following links.
ExtractionOutcome extract_one_file(platform::pg::Pool& pool, const std::string& source_path,
                                   const std::string& output_path, bool force_vision,
                                   std::stop_token stop = {}, const Options& options = {});

// True for the error a user's stop ends a run with.
bool is_user_stop(const error::AppError& e);
// True for the refusal of a locked row's output: it stands until the user unlocks.
bool is_lock_refusal(const error::AppError& e);

// The last `count` scalar values of `text` (all of it when shorter).
std::string tail_chars(std::string_view text, std::size_t count = kTailChars);

// `text` split at every page separator; a text without one is one segment.
std::vector<std::string> split_pages(std::string_view text);

// The image step of a page: the settings, the extractor they name, one request. Throws the
// converted AppError, or Interrupted when `stop` fired.
std::string extract_page_with_settings(platform::pg::Pool& pool, std::string_view image,
                                       std::string_view prompt, const std::optional<std::string>& tail,
                                       std::stop_token stop = {},
                                       std::chrono::milliseconds limit = smart_ingest_vision::kRequestLimit);

}  // namespace zarvo_backend::services::smart_ingest_engine
