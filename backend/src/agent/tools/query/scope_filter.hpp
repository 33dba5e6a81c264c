#pragma once
// The entity types a search tool may look at, given the types the model asked for and the
// conversation's scope.

#include <optional>
#include <vector>

#include "agent/tool.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::agent::tools::scope_filter {

// With an empty scope (no input and no output types): `requested` unchanged. Otherwise the
// requested types that the scope holds, in requested order; none requested: every type of the
// scope. An empty intersection is ToolError::InvalidInput with the scope message of the first
// requested type, never "no filter".
std::optional<std::vector<platform::Uuid>> scoped_types(
    const tool::AgentContextScope& scope, const std::optional<std::vector<platform::Uuid>>& requested);

}  // namespace zarvo_backend::agent::tools::scope_filter
