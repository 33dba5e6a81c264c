/*
 * Narrows the entity types a search asks for to those the conversation's scope holds. The scope's
 * input and output types are merged into one list, which either stands in for a missing request or
 * filters a given one.
 */
#include "agent/tools/query/scope_filter.hpp"

#include <algorithm>

#include "agent/tools/entities/entity_tool_support.hpp"

namespace zarvo_backend::agent::tools::scope_filter {

std::optional<std::vector<platform::Uuid>> scoped_types(
    const tool::AgentContextScope& scope, const std::optional<std::vector<platform::Uuid>>& requested) {
  if (scope.input_entity_type_ids.empty() && scope.output_entity_type_ids.empty()) return requested;
  std::vector<platform::Uuid> allowed = scope.input_entity_type_ids;
  for (const auto& id : scope.output_entity_type_ids)
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) allowed.push_back(id);
  // An empty list is treated like no request: the whole scope applies.
  if (!requested || requested->empty()) return allowed;
  std::vector<platform::Uuid> kept;
  for (const auto& id : *requested)
    if (std::find(allowed.begin(), allowed.end(), id) != allowed.end()) kept.push_back(id);
  // With scope {A, B}, a request {C, B} keeps {B}, while {C} keeps nothing and is reported through
  // C.
  if (kept.empty()) entity_support::require_type_in_scope(scope, requested->front());
  return kept;
}

}  // namespace zarvo_backend::agent::tools::scope_filter
