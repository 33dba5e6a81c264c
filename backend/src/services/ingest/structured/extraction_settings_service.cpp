/*
 * Reads and changes the single settings row a user may have. Both paths turn a database row into
 * settings through one shared reader, and a user without a row gets a default-constructed value
 * that is not written back. A change is checked in full before any SQL runs, so a rejected request
 * leaves the stored row as it was. Database failures leave both paths as AppError.
 */
#include "services/ingest/structured/extraction_settings_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::extraction_settings_service {

using error::AppError;

namespace pg = platform::pg;
using platform::Uuid;

namespace {

// Reads columns by name, so SELECT * and RETURNING * both have to keep supplying these five.
ExtractionSettings from_row(const pg::Row& row) {
  ExtractionSettings s;
  s.passage_chars = row.get<std::int32_t>("passage_chars");
  s.max_rows = row.get<std::int32_t>("max_rows");
  s.idle_timeout_seconds = row.get<std::int32_t>("idle_timeout_seconds");
  s.instructions = row.get<std::optional<std::string>>("instructions");
  s.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return s;
}

// Both ends are allowed, and an absent value passes because it means no change.
void check_range(const std::optional<std::int32_t>& value, std::int32_t low, std::int32_t high,
                 std::string_view name) {
  if (value && (*value < low || *value > high))
    throw AppError::bad_request(std::string(name) + " must be between " + std::to_string(low) + " and " +
                                std::to_string(high));
}

}  // namespace

ExtractionSettings get_settings(pg::Pool& pool, const Uuid& user_id) {
  try {
    auto row =
        pool.exec("SELECT * FROM extraction_settings WHERE user_id = $1", {pg::uuid(user_id)}).maybe_one();
    return row ? from_row(*row) : ExtractionSettings{};
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

ExtractionSettings update_settings(pg::Pool& pool, const Uuid& user_id,
                                   const UpdateExtractionSettings& body) {
  check_range(body.passage_chars, kMinPassageChars, kMaxPassageChars, "passage_chars");
  check_range(body.max_rows, 1, kMaxRowsLimit, "max_rows");
  check_range(body.idle_timeout_seconds, 1, kMaxIdleTimeoutSeconds, "idle_timeout_seconds");
  // size() counts bytes, not characters, so "é" in UTF-8 uses two of the allowance.
  if (body.instructions && body.instructions->size() > kMaxInstructionsBytes)
    throw AppError::bad_request("instructions must be at most " + std::to_string(kMaxInstructionsBytes) +
                                " bytes");
  // Bound as $6 to $8, which only the INSERT branch reads. A first change giving just max_rows 50
  // stores 50 beside the default passage size and idle limit; a later one giving just
  // passage_chars keeps that 50.
  const ExtractionSettings defaults;
  // Instructions have three cases: null keeps the stored text, an empty string clears it to NULL,
  // and other text replaces it.
  try {
    // One statement: two changes at once each land whole, the later one last.
    auto row =
        pool.exec(
                "INSERT INTO extraction_settings AS s (user_id, passage_chars, max_rows, "
                "idle_timeout_seconds, instructions) VALUES ($1, COALESCE($2, $6), COALESCE($3, $7), "
                "COALESCE($4, $8), NULLIF($5, '')) ON CONFLICT (user_id) DO UPDATE SET "
                "passage_chars = COALESCE($2, s.passage_chars), max_rows = COALESCE($3, s.max_rows), "
                "idle_timeout_seconds = COALESCE($4, s.idle_timeout_seconds), "
                "instructions = CASE WHEN $5::text IS NULL THEN s.instructions ELSE NULLIF($5, '') END, "
                "updated_at = now() RETURNING *",
                {pg::uuid(user_id),
                 body.passage_chars ? pg::int4(*body.passage_chars) : pg::null(pg::oid::kInt4),
                 body.max_rows ? pg::int4(*body.max_rows) : pg::null(pg::oid::kInt4),
                 body.idle_timeout_seconds ? pg::int4(*body.idle_timeout_seconds) : pg::null(pg::oid::kInt4),
                 pg::text(body.instructions), pg::int4(defaults.passage_chars), pg::int4(defaults.max_rows),
                 pg::int4(defaults.idle_timeout_seconds)})
            .one();
    return from_row(row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::extraction_settings_service
