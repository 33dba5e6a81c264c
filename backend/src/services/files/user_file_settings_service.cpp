#include "services/files/user_file_settings_service.hpp"

#include "error.hpp"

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
  if (!keys || keys->empty()) return {"uid"};
  return *keys;
}

}  // namespace zarvo_backend::services::user_file_settings_service
