#pragma once
// The provenance that marks a row's values as entered by a person.

#include <boost/json/fwd.hpp>

#include "platform/uuid.hpp"

namespace zarvo_backend::services::pending_change_service {

// One entry per member of `data` other than created_at, updated_at and uid: source "human",
// source_id and updated_by the user id, updated_at the current time (taken once), no confidence.
// Data that is not an object gives the empty object.
boost::json::object build_human_field_metadata(const boost::json::value& data, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::pending_change_service
