#pragma once
// The three columns of a run row that tell which schedule started it: the schedule id, the row
// query in force and the row ids it matched; NULL for a run that no schedule started.

#include <boost/json/serialize.hpp>
#include <optional>

#include "models/workflows/workflow_requests.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::schedule_stamp {

struct StampParams {
  platform::pg::Param schedule_id;
  platform::pg::Param query_spec;
  platform::pg::Param resolved_row_ids;
};

inline platform::pg::Param json_or_null(const std::optional<boost::json::value>& value) {
  if (!value) return platform::pg::null(platform::pg::oid::kJsonb);
  return platform::pg::jsonb(boost::json::serialize(*value));
}

inline StampParams stamp_params(const std::optional<models::workflow::ScheduleStamp>& stamp) {
  if (!stamp)
    return {platform::pg::uuid(std::optional<platform::Uuid>()),
            platform::pg::null(platform::pg::oid::kJsonb), platform::pg::null(platform::pg::oid::kJsonb)};
  return {platform::pg::uuid(stamp->schedule_id), json_or_null(stamp->query_spec),
          json_or_null(stamp->resolved_row_ids)};
}

}  // namespace zarvo_backend::services::schedule_stamp
