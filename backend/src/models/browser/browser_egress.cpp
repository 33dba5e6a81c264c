#include "models/browser/browser_egress.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::browser_egress {

ZARVO_JSON_RECORD_IMPL(BrowserEgressEntry)
ZARVO_JSON_RECORD_IMPL(CreateBrowserEgressEntryRequest, .defaults = {"label"})

BrowserEgressEntry BrowserEgressEntry::from_row(const platform::pg::Row& row) {
  BrowserEgressEntry e;
  e.entry_id = row.get<platform::Uuid>("entry_id");
  e.user_id = row.get<platform::Uuid>("user_id");
  e.cidr = row.get<std::string>("cidr");
  e.label = row.get<std::optional<std::string>>("label");
  e.created_at = row.get<platform::json::Timestamp>("created_at");
  return e;
}

}  // namespace zarvo_backend::models::browser_egress
