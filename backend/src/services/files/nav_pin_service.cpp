#include "services/files/nav_pin_service.hpp"

#include <map>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/json_record.hpp"

namespace zarvo_backend::services::nav_pin_service {

ZARVO_JSON_RECORD_IMPL(NavPinGroup)
ZARVO_JSON_RECORD_IMPL(NavPin)
ZARVO_JSON_RECORD_IMPL(NavPinsResponse)
ZARVO_JSON_RECORD_IMPL(SyncPin)
ZARVO_JSON_RECORD_IMPL(SyncGroup)
ZARVO_JSON_RECORD_IMPL(SyncNavPinsRequest)

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// The group seeded only while the user has none; a concurrent seed of the same name waits for the
// other to commit and then does nothing.
constexpr std::string_view kSeed =
    "INSERT INTO nav_pin_groups (user_id, name, sort_order, collapsed) SELECT $1, 'Quick Access', 0, false "
    "WHERE NOT EXISTS (SELECT 1 FROM nav_pin_groups WHERE user_id = $1) ON CONFLICT (user_id, name) DO "
    "NOTHING";

// Groups (kind 0) and pins (kind 1) in one statement, so both lists come from one snapshot and a
// sync committing meanwhile never shows pins of groups the answer lacks.
constexpr std::string_view kReadAll =
    "SELECT 0 AS kind, group_id AS id, user_id, name AS key, NULL::text AS label, NULL::text AS href, "
    "NULL::uuid AS group_id, sort_order, collapsed, created_at FROM nav_pin_groups WHERE user_id = $1 "
    "UNION ALL SELECT 1, pin_id, user_id, pin_key, label, href, group_id, sort_order, NULL, created_at "
    "FROM nav_pins WHERE user_id = $1 ORDER BY kind, sort_order, created_at";

NavPinsResponse read_all(const pg::Result& rows) {
  NavPinsResponse out;
  for (auto row : rows) {
    if (row.get<std::int32_t>("kind") == 0) {
      out.groups.push_back({row.get<Uuid>("id"), row.get<Uuid>("user_id"), row.get<std::string>("key"),
                            row.get<std::int32_t>("sort_order"), row.get<bool>("collapsed"),
                            row.get<pg::Timestamp>("created_at")});
    } else {
      out.pins.push_back({row.get<Uuid>("id"), row.get<Uuid>("user_id"), row.get<std::string>("key"),
                          row.get<std::string>("label"), row.get<std::string>("href"),
                          row.get<Uuid>("group_id"), row.get<std::int32_t>("sort_order"),
                          row.get<pg::Timestamp>("created_at")});
    }
  }
  return out;
}

}  // namespace

void seed_defaults(pg::Pool& pool, const Uuid& user_id) {
  try {
    pool.exec(kSeed, {pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

NavPinsResponse get_all(pg::Pool& pool, const Uuid& user_id) {
  const pg::Param params[] = {pg::uuid(user_id)};
  // One round trip: the seed (nothing once the user has a group), then the read, which sees it.
  const pg::Statement statements[] = {{kSeed, params}, {kReadAll, params}};
  try {
    const auto results = pool.exec_together(statements);
    return read_all(results[1]);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

NavPinsResponse sync_all(pg::Pool& pool, const Uuid& user_id, const SyncNavPinsRequest& request) {
  try {
    auto tx = pool.begin();
    // Syncs of one user one after the other: each deletes what the one before stored. A second
    // sync waits for the first off its connection and runs again.
    tx.hold_key("nav_pins:" + user_id.str());
    tx.exec("DELETE FROM nav_pins WHERE user_id = $1", {pg::uuid(user_id)});
    tx.exec("DELETE FROM nav_pin_groups WHERE user_id = $1", {pg::uuid(user_id)});
    // Two statements whatever the size of the set: the groups, then every pin of every group.
    std::vector<std::string> names, collapsed;
    std::vector<std::int64_t> group_orders;
    for (const auto& group : request.groups) {
      names.push_back(group.name);
      group_orders.push_back(group.sort_order);
      collapsed.emplace_back(group.collapsed ? "true" : "false");
    }
    std::map<std::string, Uuid> group_ids;
    if (!names.empty())
      for (auto row :
           tx.exec("INSERT INTO nav_pin_groups (user_id, name, sort_order, collapsed) "
                   "SELECT $1, g.name, g.sort_order, g.collapsed FROM unnest($2::text[], $3::int[], "
                   "$4::boolean[]) WITH ORDINALITY AS g (name, sort_order, collapsed, n) ORDER BY g.n "
                   "RETURNING group_id, name",
                   {pg::uuid(user_id), pg::text_array(names), pg::int8_array(group_orders),
                    pg::text_array(collapsed)}))
        group_ids.emplace(row.get<std::string>(1), row.get<Uuid>(0));
    std::vector<std::string> keys, labels, hrefs;
    std::vector<Uuid> pin_groups;
    std::vector<std::int64_t> pin_orders;
    for (const auto& group : request.groups)
      for (const auto& pin : group.pins) {
        keys.push_back(pin.pin_key);
        labels.push_back(pin.label);
        hrefs.push_back(pin.href);
        pin_groups.push_back(group_ids.at(group.name));
        pin_orders.push_back(pin.sort_order);
      }
    if (!keys.empty())
      tx.exec(
          "INSERT INTO nav_pins (user_id, pin_key, label, href, group_id, sort_order) "
          "SELECT $1, p.pin_key, p.label, p.href, p.group_id, p.sort_order FROM unnest($2::text[], "
          "$3::text[], $4::text[], $5::uuid[], $6::int[]) WITH ORDINALITY AS p (pin_key, label, href, "
          "group_id, sort_order, n) ORDER BY p.n",
          {pg::uuid(user_id), pg::text_array(keys), pg::text_array(labels), pg::text_array(hrefs),
           pg::uuid_array(pin_groups), pg::int8_array(pin_orders)});
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return get_all(pool, user_id);
}

}  // namespace zarvo_backend::services::nav_pin_service
