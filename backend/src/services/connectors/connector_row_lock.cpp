/*
 * Tells whether a connector still exists for a user, either while locking its row inside a
 * transaction or by a plain read. Both queries match the connector id and the user id together, so
 * another user's connector gives the same ConnectorGone as a deleted one.
 */
#include "services/connectors/connector_row_lock.hpp"

#include <fmt/format.h>

namespace zarvo_backend::services::connector_row_lock {

namespace pg = platform::pg;

std::string_view connector_table(ConnectorKind kind) {
  return kind == ConnectorKind::Api ? "api_connectors" : "browser_connectors";
}

std::string_view kind_text(ConnectorKind kind) {
  return kind == ConnectorKind::Api ? "api" : "browser";
}

void hold(pg::Transaction& tx, ConnectorKind kind, const platform::Uuid& connector_id,
          const platform::Uuid& user_id) {
  // A bind parameter cannot stand for a table name, so the name is formatted in from
  // connector_table's two literals while the ids stay bound. FOR SHARE lets several runs hold the
  // row at once.
  const auto held = tx.exec(fmt::format("SELECT 1 FROM {} WHERE connector_id = $1 AND user_id = $2 FOR SHARE",
                                        connector_table(kind)),
                            {pg::uuid(connector_id), pg::uuid(user_id)});
  if (held.empty()) throw ConnectorGone();
}

void check_present(pg::Pool& pool, ConnectorKind kind, const platform::Uuid& connector_id,
                   const platform::Uuid& user_id) {
  const auto found = pool.exec(
      fmt::format("SELECT 1 FROM {} WHERE connector_id = $1 AND user_id = $2", connector_table(kind)),
      {pg::uuid(connector_id), pg::uuid(user_id)});
  if (found.empty()) throw ConnectorGone();
}

}  // namespace zarvo_backend::services::connector_row_lock
