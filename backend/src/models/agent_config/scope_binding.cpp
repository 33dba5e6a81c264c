#include "models/agent_config/scope_binding.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::scope_binding {

ZARVO_JSON_ENUM_IMPL(ScopeKind)

}  // namespace zarvo_backend::models::scope_binding
