/*
 * Maps stored browsing playbooks to records and defines the JSON forms of the playbook and its
 * update body. The step hints are optional throughout, from the column to the reply.
 */
#include "models/agent_config/playbook.hpp"

#include <boost/json/parse.hpp>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::playbook {

// Without hints the reply has no `step_hints` key at all, rather than a null one.
ZARVO_JSON_RECORD_IMPL(BrowsingPlaybook, .skip_if_none = {"step_hints"})
ZARVO_JSON_RECORD_IMPL(UpdatePlaybookRequest, .all_default = true)

BrowsingPlaybook BrowsingPlaybook::from_row(const platform::pg::Row& row) {
  BrowsingPlaybook p;
  p.playbook_id = row.get<platform::Uuid>("playbook_id");
  p.user_id = row.get<platform::Uuid>("user_id");
  p.domain = row.get<std::string>("domain");
  p.title = row.get<std::string>("title");
  p.body = row.get<std::string>("body");
  // The hints are fetched as text and parsed here. A NULL column skips the parse and leaves the
  // member at its initial value; malformed text makes `parse` throw, so the whole row fails to
  // load.
  if (auto hints = row.get<std::optional<std::string>>("step_hints"))
    p.step_hints = boost::json::parse(*hints);
  p.success_count = row.get<std::int32_t>("success_count");
  p.fail_count = row.get<std::int32_t>("fail_count");
  p.status = row.get<std::string>("status");
  p.last_validated_at = row.get<platform::json::Timestamp>("last_validated_at");
  p.created_at = row.get<platform::json::Timestamp>("created_at");
  p.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return p;
}

}  // namespace zarvo_backend::models::playbook
