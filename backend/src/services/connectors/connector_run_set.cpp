#include "services/connectors/connector_run_set.hpp"

#include "error.hpp"

namespace zarvo_backend::services::connector_run_set {

void ConnectorRunSet::run_api_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const platform::Uuid& connector_id) {
  api_connector_executor::run_connector(pool, user_id, connector_id, outbound_);
}

void ConnectorRunSet::run_browser_connector(platform::pg::Pool&, const platform::Uuid&,
                                            const platform::Uuid&) {
  throw error::AppError::internal("browser connector runs are not available in this build");
}

}  // namespace zarvo_backend::services::connector_run_set
