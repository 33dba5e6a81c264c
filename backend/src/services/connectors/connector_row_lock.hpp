#pragma once
// A connector's row, held while a run writes on its behalf: every landing transaction (and the
// insert of a run record) first takes the row FOR SHARE, so a delete waits until that
// transaction ends, and a connector already deleted lands nothing. The delete's trigger takes the
// connector's run records and row origins along, so nothing is left naming it.
//
//   auto tx = pool.begin();
//   connector_row_lock::hold(tx, ConnectorKind::Api, connector_id, user_id);  // ConnectorGone

#include <stdexcept>
#include <string_view>

#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::connector_row_lock {

enum class ConnectorKind { Api, Browser };

// The connector was deleted: nothing of the run lands. A run route answers it 404 "not found".
class ConnectorGone : public std::runtime_error {
 public:
  ConnectorGone() : std::runtime_error("not found") {}
};

// The connector's table: "api_connectors" or "browser_connectors".
std::string_view connector_table(ConnectorKind kind);
// "api" or "browser", as connector_runs and connector_row_origins name the kind.
std::string_view kind_text(ConnectorKind kind);

// Takes the connector's row FOR SHARE until the transaction ends. Throws ConnectorGone when the
// user has no such connector (any more); pg::Error.
void hold(platform::pg::Transaction& tx, ConnectorKind kind, const platform::Uuid& connector_id,
          const platform::Uuid& user_id);

// Throws ConnectorGone when the user has no such connector (any more); a read of one round trip
// that holds nothing, for long work to look between its steps. pg::Error.
void check_present(platform::pg::Pool& pool, ConnectorKind kind, const platform::Uuid& connector_id,
                   const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::connector_row_lock
