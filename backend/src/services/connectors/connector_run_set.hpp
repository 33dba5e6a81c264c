#pragma once
// The connector runs that schedules fire, as AppState holds them: an API connector's run as its
// run route does it, through the outbound screen of the process; a browser connector's as its
// run route does it, in a fresh headless session of the process's registry.

#include <memory>

#include "services/connectors/api_connector_executor.hpp"
#include "services/schedules/connector_runners.hpp"

namespace zarvo_backend::services::browser {
class BrowserSessionRegistry;
}

namespace zarvo_backend::services::connector_run_set {

// The one implementation of ConnectorRunners. Without a browser registry its browser half
// answers "browser connector runs are not available in this build" (internal).
class ConnectorRunSet final : public connector_runners::ConnectorRunners {
 public:
  explicit ConnectorRunSet(api_connector_executor::Outbound outbound,
                           std::shared_ptr<browser::BrowserSessionRegistry> browsers = nullptr)
      : outbound_(std::move(outbound)), browsers_(std::move(browsers)) {}
  void run_api_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const platform::Uuid& connector_id) override;
  void run_browser_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& connector_id) override;

 private:
  const api_connector_executor::Outbound outbound_;  // set once, read by every run
  const std::shared_ptr<browser::BrowserSessionRegistry> browsers_;
};

}  // namespace zarvo_backend::services::connector_run_set
