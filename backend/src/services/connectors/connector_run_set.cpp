/*
 * Forwards each connector run to the executor of its kind, adding the process-wide pieces the
 * object was built with: the outbound settings for both kinds and the browser registry for browser
 * runs. It keeps no state between runs, and whatever an executor throws reaches the caller.
 */
#include "services/connectors/connector_run_set.hpp"

#include "error.hpp"
#include "services/browser/browser_connector_executor.hpp"

namespace zarvo_backend::services::connector_run_set {

void ConnectorRunSet::run_api_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const platform::Uuid& connector_id) {
  api_connector_executor::run_connector(pool, user_id, connector_id, outbound_);
}

void ConnectorRunSet::run_browser_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const platform::Uuid& connector_id) {
  // The constructor's default leaves this pointer null, so the test must come before the
  // dereference below.
  if (!browsers_) throw error::AppError::internal("browser connector runs are not available in this build");
  // The same private ranges as the API half: those the process was started with.
  const browser_connector_executor::ReplayPlace place{*browsers_, outbound_.policy.allow};
  browser_connector_executor::run_connector(pool, user_id, connector_id, place);
}

}  // namespace zarvo_backend::services::connector_run_set
