#pragma once
// The scope of a persona or tool preset binding: an entity type or an entity group of the user,
// exchanged as "entity_type" or "group".

#include <boost/describe/enum.hpp>

#include "platform/json.hpp"

namespace zarvo_backend::models::scope_binding {

enum class ScopeKind { EntityType, Group };
BOOST_DESCRIBE_ENUM(ScopeKind, EntityType, Group)
ZARVO_JSON_ENUM(ScopeKind)

}  // namespace zarvo_backend::models::scope_binding
