#pragma once
// The connector runs that schedules fire, as AppState holds them: an API connector's run as its
// run route does it, through the outbound screen of the process.

#include <memory>

#include "services/connectors/api_connector_executor.hpp"
#include "services/schedules/connector_runners.hpp"

namespace zarvo_backend::services::connector_run_set {

// The one implementation of ConnectorRunners. Its browser half answers "browser connector runs
// are not available in this build" (internal) until browser connectors fill it in.
class ConnectorRunSet final : public connector_runners::ConnectorRunners {
 public:
  explicit ConnectorRunSet(api_connector_executor::Outbound outbound) : outbound_(std::move(outbound)) {}
  void run_api_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const platform::Uuid& connector_id) override;
  void run_browser_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& connector_id) override;

 private:
  const api_connector_executor::Outbound outbound_;  // set once, read by every run
};

}  // namespace zarvo_backend::services::connector_run_set
