#pragma once
// A browsing playbook: advisory prose the agent wrote for one site, keyed by the site's
// registrable domain, with the counts of its confirmed and failed uses. One row of
// `browsing_playbooks`, and the body of its edit route.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::playbook {

struct BrowsingPlaybook {
  platform::Uuid playbook_id;
  platform::Uuid user_id;
  std::string domain;
  std::string title;
  std::string body;
  // Left out of the JSON when none.
  std::optional<boost::json::value> step_hints;
  std::int32_t success_count = 0;
  std::int32_t fail_count = 0;
  // "active" (shown to the agent) or "retired".
  std::string status;
  platform::json::Timestamp last_validated_at;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  // Reads the columns of `kPlaybookColumns` by name.
  static BrowsingPlaybook from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(BrowsingPlaybook, (),
                      (playbook_id, user_id, domain, title, body, step_hints, success_count, fail_count,
                       status, last_validated_at, created_at, updated_at))
ZARVO_JSON_RECORD(BrowsingPlaybook)

// The columns every statement that answers playbooks returns, in this order.
inline constexpr const char* kPlaybookColumns =
    "playbook_id, user_id, domain, title, body, step_hints, success_count, fail_count, status, "
    "last_validated_at, created_at, updated_at";

// The body of the edit route: a member that is missing or null keeps the stored value.
struct UpdatePlaybookRequest {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(UpdatePlaybookRequest, (), (title, body, status))
ZARVO_JSON_RECORD(UpdatePlaybookRequest)

}  // namespace zarvo_backend::models::playbook
