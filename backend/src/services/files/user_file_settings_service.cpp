/*
 * Reads and writes the ordered list of front-matter keys that the UID index searches for. Both
 * functions fall back to the single key "uid", so a caller gets at least one key to work with.
 * Database errors leave as AppError.
 */
#include "services/files/user_file_settings_service.hpp"

#include <algorithm>

#include "error.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::user_file_settings_service {

namespace pg = platform::pg;

std::vector<std::string> get_reference_keys(pg::Pool& pool, const platform::Uuid& user_id) {
  std::optional<std::vector<std::string>> keys;
  try {
    if (auto row = pool.exec("SELECT reference_metadata_keys FROM user_file_settings WHERE user_id = $1",
                             {pg::uuid(user_id)})
                       .maybe_one())
      keys = row->get<std::vector<std::string>>(0);
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  // A missing row and a stored empty list are treated alike. set_reference_keys doesn't write an
  // empty list itself.
  if (!keys || keys->empty()) return {"uid"};
  return *keys;
}

std::vector<std::string> set_reference_keys(pg::Pool& pool, const platform::Uuid& user_id,
                                            const std::vector<std::string>& keys) {
  std::vector<std::string> kept;
  for (const auto& key : keys) {
    // A key that is not UTF-8 is kept as it is (no request body carries one).
    const std::string trimmed(platform::text::is_valid_utf8(key) ? platform::text::trim(key) : key);
    // Comparing after the trim catches repeats that differ only in outer white space: " id ",
    // "uid", "id" is stored as id, uid. The order must survive, because extract_uid tries the keys
    // in turn.
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.push_back(trimmed);
  }
  if (kept.empty()) kept = {"uid"};
  try {
    // One statement creates the row or replaces the whole list; the old keys are not merged in.
    pool.exec(
        "INSERT INTO user_file_settings (user_id, reference_metadata_keys, updated_at) VALUES ($1, $2, "
        "now()) "
        "ON CONFLICT (user_id) DO UPDATE SET reference_metadata_keys = EXCLUDED.reference_metadata_keys, "
        "updated_at = now()",
        {pg::uuid(user_id), pg::text_array(kept)});
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  return kept;
}

}  // namespace zarvo_backend::services::user_file_settings_service
