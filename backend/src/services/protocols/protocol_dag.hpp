#pragma once
// The dependency graph of a protocol's steps: whether its edges are sound, and which steps
// depend on a given one (their answers go stale when it is revised). Pure: callers load the
// steps and build the nodes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/uuid.hpp"

namespace zarvo_backend::services::protocol_dag {

using platform::Uuid;

struct DagNode {
  Uuid step_id;
  std::int32_t sort_order = 0;
  std::optional<Uuid> depends_on_step_id;
  // Stored steps carry their protocol; nodes made from a request do not.
  std::optional<Uuid> protocol_id;
};

// `step` is always the dependent step, `target` the step it depends on.
struct SelfReference {
  Uuid step;
};
struct UnknownTarget {
  Uuid step;
  Uuid target;
};
struct CrossProtocol {
  Uuid step;
  Uuid target;
};
struct ForwardEdge {
  Uuid step;
  std::int32_t step_sort_order = 0;
  Uuid target;
  std::int32_t target_sort_order = 0;
};
struct Cycle {
  Uuid step;
};
struct SourceNotInGraph {
  Uuid source;
};

// The failure of a check, one variant in declaration order.
using DagError =
    std::variant<SelfReference, UnknownTarget, CrossProtocol, ForwardEdge, Cycle, SourceNotInGraph>;

// The first fault of the nodes' edges, in the given order; never SourceNotInGraph.
std::optional<DagError> validate_dag(const std::vector<DagNode>& nodes);

// The ids of the steps that depend on `source`, directly or through other steps, by ascending
// sort order (stable); SourceNotInGraph when `source` is not a node. When no node has a
// dependency at all, every step with a greater sort order counts as dependent.
struct Dependents {
  std::vector<Uuid> steps;
  std::optional<DagError> error;
};
Dependents transitively_dependent(const std::vector<DagNode>& nodes, const Uuid& source);

// The text shown to users.
std::string describe_validation_failure(const DagError& error);

// For logs: ForwardEdge { step: …, step_sort_order: 2, target: …, target_sort_order: 2 }.
std::string debug_text(const DagError& error);

}  // namespace zarvo_backend::services::protocol_dag
