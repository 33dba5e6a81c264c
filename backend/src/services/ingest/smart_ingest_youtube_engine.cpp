#include "services/ingest/smart_ingest_youtube_engine.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::smart_ingest_youtube_engine {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

std::string youtube_job_target(std::string_view url, std::string_view video_id, std::string_view output_path,
                               std::string_view model, const std::optional<Uuid>& template_id,
                               const std::optional<std::string>& system_prompt_override,
                               const std::optional<Uuid>& user_id) {
  bj::object target;
  target["kind"] = "extract_youtube_url";
  target["url"] = platform::text::from_utf8_lossy(url);
  target["video_id"] = platform::text::from_utf8_lossy(video_id);
  target["output_path"] = platform::text::from_utf8_lossy(output_path);
  target["model"] = platform::text::from_utf8_lossy(model);
  if (template_id) {
    target["template_id"] = template_id->str();
  } else {
    target["template_id"] = nullptr;
  }
  if (system_prompt_override) {
    target["system_prompt_override"] = platform::text::from_utf8_lossy(*system_prompt_override);
  } else {
    target["system_prompt_override"] = nullptr;
  }
  if (user_id) target["user_id"] = user_id->str();
  return bj::serialize(target);
}

constexpr std::string_view kInsertYoutubeJob = "INSERT INTO smart_ingest_jobs (id, target_ref) VALUES ($1, $2)";

}  // namespace

Uuid enqueue_extract_youtube_url(pg::Pool& pool, std::string_view url, std::string_view video_id,
                                 std::string_view output_path, std::string_view model,
                                 const std::optional<Uuid>& template_id,
                                 const std::optional<std::string>& system_prompt_override,
                                 const std::optional<Uuid>& user_id) {
  const Uuid id = Uuid::v4();
  try {
    pool.exec(kInsertYoutubeJob, {pg::uuid(id), pg::jsonb(youtube_job_target(url, video_id, output_path, model, template_id,
                                                                      system_prompt_override, user_id))});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return id;
}

Uuid enqueue_extract_youtube_url(pg::Connection& conn, std::string_view url, std::string_view video_id,
                                 std::string_view output_path, std::string_view model,
                                 const std::optional<Uuid>& template_id,
                                 const std::optional<std::string>& system_prompt_override,
                                 const std::optional<Uuid>& user_id) {
  const Uuid id = Uuid::v4();
  try {
    conn.exec(kInsertYoutubeJob, {pg::uuid(id), pg::jsonb(youtube_job_target(url, video_id, output_path, model, template_id,
                                                                      system_prompt_override, user_id))});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return id;
}

}  // namespace zarvo_backend::services::smart_ingest_youtube_engine
