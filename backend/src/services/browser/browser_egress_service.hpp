#pragma once
// A user's browser egress allow-list: the private address ranges the user's live browser
// sessions may reach (a replay never loads them). Every statement is scoped by the caller.

#include <vector>

#include "models/browser/browser_egress.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/egress_policy.hpp"

namespace zarvo_backend::services::browser_egress_service {

// The user's entries, newest first. Throws AppError database.
std::vector<models::browser_egress::BrowserEgressEntry> list_entries(platform::pg::Pool& pool,
                                                                     const platform::Uuid& user_id);

// Stores the range in its normal form ("10.1.2.3/8" is kept as "10.0.0.0/8", a lone address
// as a /32 or /128). Throws AppError: bad request "invalid CIDR range: …" for a range that does
// not read, "label must be at most 200 characters"; database.
models::browser_egress::BrowserEgressEntry create_entry(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::browser_egress::CreateBrowserEgressEntryRequest& request);

// Throws AppError not found "not found" for an entry the user does not have; database.
void delete_entry(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& entry_id);

// Reads the user's stored ranges into the registry's live list of the user (a range that no
// longer reads is skipped), then ends the connections the list no longer admits. Called after
// each committed change. Throws AppError database.
void refresh_live_list(platform::pg::Pool& pool, browser::BrowserSessionRegistry& registry,
                       const platform::Uuid& user_id);

// The policy of a live session of the user: the user's live list, refreshed from the store, read
// for every request. Throws AppError database.
browser::EgressPolicy live_policy(platform::pg::Pool& pool, browser::BrowserSessionRegistry& registry,
                                  const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::browser_egress_service
