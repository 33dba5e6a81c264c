/*
 * Reads and changes the single settings row whose id is 1. A change is checked first, then written
 * with one UPDATE and read back through get, so the caller receives what the table holds, not an
 * echo of its own input.
 */
#include "services/ingest/smart_ingest_youtube_settings_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"

namespace zarvo_backend::services::smart_ingest_youtube_settings_service {

namespace pg = platform::pg;
using error::AppError;

SmartIngestYoutubeSettings get(pg::Pool& pool) {
  try {
    const auto rows = pool.exec(
        "SELECT id, model, default_output_dir, created_at, updated_at FROM smart_ingest_youtube_settings "
        "WHERE id = 1");
    if (rows.empty()) throw AppError::internal("smart_ingest_youtube_settings read failed: no settings row");
    return models::smart_ingest::youtube_settings_from_row(rows[0]);
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string("smart_ingest_youtube_settings read failed: ") + e.what());
  }
}

SmartIngestYoutubeSettings update(pg::Pool& pool, const UpdateSmartIngestYoutubeSettings& update) {
  if (update.model) {
    // Trimming serves this test alone. The untrimmed name goes on to check_model_name, so "
    // gemini-2.5-flash" passes here and is refused there for its space.
    if (platform::text::trim(*update.model).empty())
      throw AppError::bad_request(
          "model cannot be blank. Pick a Gemini model (e.g. \"gemini-2.5-flash\") or omit the field to leave "
          "it "
          "unchanged.");
    smart_ingest_youtube_engine::check_model_name(*update.model);
  }
  try {
    // A NULL parameter makes COALESCE keep the column's value. An UPDATE that finds no row raises
    // no error; the get below then reports the missing row.
    pool.exec(
        "UPDATE smart_ingest_youtube_settings SET model = COALESCE($1, model), "
        "default_output_dir = COALESCE($2, default_output_dir), updated_at = now() WHERE id = 1",
        {pg::text(update.model), pg::text(update.default_output_dir)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return get(pool);
}

}  // namespace zarvo_backend::services::smart_ingest_youtube_settings_service
