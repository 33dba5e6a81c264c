#pragma once
// The runs of a connector sync that a schedule fires: one run of an API connector or of a
// browser connector, carried out exactly as the connector's own run route does it. The connector
// subsystems provide the implementation; AppState holds it, and until one is set a connector
// schedule still books its firing but its sync fails with a log line.

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::connector_runners {

class ConnectorRunners {
 public:
  virtual ~ConnectorRunners() = default;
  // One run of the user's API connector. A failed request is a recorded run, not an error;
  // throws AppError for a missing connector (not found "not found") and database failures.
  virtual void run_api_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                 const platform::Uuid& connector_id) = 0;
  // One run of the user's browser connector (launching its own headless session); errors as above.
  virtual void run_browser_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const platform::Uuid& connector_id) = 0;
};

}  // namespace zarvo_backend::services::connector_runners
