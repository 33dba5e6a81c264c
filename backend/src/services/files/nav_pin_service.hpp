#pragma once
// The user's navigation pins: named groups of pins (a key, a label and a link), read whole and
// replaced whole. A user without a group is given an empty "Quick Access" group when read.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::nav_pin_service {

struct NavPinGroup {
  platform::Uuid group_id;
  platform::Uuid user_id;
  std::string name;
  std::int32_t sort_order = 0;
  bool collapsed = false;
  platform::json::Timestamp created_at{};
};
BOOST_DESCRIBE_STRUCT(NavPinGroup, (), (group_id, user_id, name, sort_order, collapsed, created_at))
ZARVO_JSON_RECORD(NavPinGroup)

struct NavPin {
  platform::Uuid pin_id;
  platform::Uuid user_id;
  std::string pin_key;
  std::string label;
  std::string href;
  platform::Uuid group_id;
  std::int32_t sort_order = 0;
  platform::json::Timestamp created_at{};
};
BOOST_DESCRIBE_STRUCT(NavPin, (), (pin_id, user_id, pin_key, label, href, group_id, sort_order, created_at))
ZARVO_JSON_RECORD(NavPin)

// Both lists by sort order, then creation; the pins of every group in one list.
struct NavPinsResponse {
  std::vector<NavPinGroup> groups;
  std::vector<NavPin> pins;
};
BOOST_DESCRIBE_STRUCT(NavPinsResponse, (), (groups, pins))
ZARVO_JSON_RECORD(NavPinsResponse)

struct SyncPin {
  std::string pin_key;
  std::string label;
  std::string href;
  std::int32_t sort_order = 0;
};
BOOST_DESCRIBE_STRUCT(SyncPin, (), (pin_key, label, href, sort_order))
ZARVO_JSON_RECORD(SyncPin)

struct SyncGroup {
  std::string name;
  std::int32_t sort_order = 0;
  bool collapsed = false;
  std::vector<SyncPin> pins;
};
BOOST_DESCRIBE_STRUCT(SyncGroup, (), (name, sort_order, collapsed, pins))
ZARVO_JSON_RECORD(SyncGroup)

struct SyncNavPinsRequest {
  std::vector<SyncGroup> groups;
};
BOOST_DESCRIBE_STRUCT(SyncNavPinsRequest, (), (groups))
ZARVO_JSON_RECORD(SyncNavPinsRequest)

// The user's groups and pins, read in one snapshot after seeding the default group when the user
// has none (first reads at once seed it once). Throws AppError (database).
NavPinsResponse get_all(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Creates the empty "Quick Access" group unless the user has a group; a no-op when another read
// seeded it meanwhile.
void seed_defaults(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Replaces the user's groups and pins whole (new ids) in one transaction, then answers get_all.
// Syncs of one user run one after the other, so the later replaces the earlier whole. A failure
// (a group name or a pin key of one group given twice) throws AppError (database) and keeps the old
// set.
NavPinsResponse sync_all(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const SyncNavPinsRequest& request);

}  // namespace zarvo_backend::services::nav_pin_service
