#pragma once
// One entry of a user's browser egress allow-list: a private address range (CIDR, IPv4 or
// IPv6, in its normal form) that the user's live browser sessions may reach. One row of
// `browser_egress_allowlist`, and the body of its create route.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::browser_egress {

struct BrowserEgressEntry {
  platform::Uuid entry_id;
  platform::Uuid user_id;
  std::string cidr;
  std::optional<std::string> label;
  platform::json::Timestamp created_at;

  static BrowserEgressEntry from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(BrowserEgressEntry, (), (entry_id, user_id, cidr, label, created_at))
ZARVO_JSON_RECORD(BrowserEgressEntry)

inline constexpr const char* kEntryColumns = "entry_id, user_id, cidr, label, created_at";

// The create body: `cidr` required; `label` optional (null: none).
struct CreateBrowserEgressEntryRequest {
  std::string cidr;
  std::optional<std::string> label;
};
BOOST_DESCRIBE_STRUCT(CreateBrowserEgressEntryRequest, (), (cidr, label))
ZARVO_JSON_RECORD(CreateBrowserEgressEntryRequest)

}  // namespace zarvo_backend::models::browser_egress
