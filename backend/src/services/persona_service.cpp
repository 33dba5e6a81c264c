/*
 * Reads the name and description of one user's personas in a single query and returns them as
 * pairs in the query's order.
 */
#include "services/persona_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::persona_service {

namespace pg = platform::pg;

std::vector<std::pair<std::string, std::string>> list_persona_name_description(
    pg::Pool& pool, const platform::Uuid& user_id) {
  try {
    // DESC puts true before false, which brings the built-in personas to the front.
    auto rows = pool.exec(
        "SELECT name, description FROM personas WHERE user_id = $1 ORDER BY is_built_in DESC, name ASC",
        {pg::uuid(user_id)});
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    // Read by position: 0 is the name and 1 the description, as the SELECT lists them.
    for (const auto& row : rows) out.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
    return out;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::persona_service
