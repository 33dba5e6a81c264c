#pragma once
// Browser connectors as stored: created under an id the caller draws, loaded, listed by name,
// deleted (with their runs, row origins and schedules), and the outcome of each run: a failure
// counts and the third in a row puts the connector in 'error'; a success resets the count and
// brings 'error' back to 'enabled'. Every operation is one statement, scoped by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/browser/browser_connector.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::browser_connector_service {

// Failed runs in a row that put a connector into 'error'.
inline constexpr std::int32_t kFailureThreshold = 3;

// Stores the caller's new connector under `connector_id`. The flow must read as a web flow
// (bad request "invalid web_flow: …"), the write mode must be "append" (bad request "browser
// connectors only append"), and the target type must be the caller's (not found "Target entity
// type not found"; checked in the insert itself). A null or absent field mapping is stored as
// [], a null or absent `match_keys` as NULL. Throws AppError (database for a duplicate id).
models::browser_connector::BrowserConnector create_with_id(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& connector_id,
    const models::browser_connector::CreateBrowserConnectorRequest& request);

// The caller's connector; another user's or a missing one is not found ("not found").
models::browser_connector::BrowserConnector get(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                const platform::Uuid& connector_id);

// The caller's connectors by name, ascending.
std::vector<models::browser_connector::BrowserConnector> list(platform::pg::Pool& pool,
                                                              const platform::Uuid& user_id);

// Deletes the caller's connector, its runs, origins and schedules with it (the table's trigger,
// in the same statement). Returns the rows removed: 0 or 1.
std::int64_t remove(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& connector_id);

// The end of one run on the connector's life-cycle columns (see above); a connector that no
// longer exists is not an error.
void record_outcome(platform::pg::Pool& pool, const platform::Uuid& connector_id,
                    const std::optional<std::string>& error_text);

}  // namespace zarvo_backend::services::browser_connector_service
