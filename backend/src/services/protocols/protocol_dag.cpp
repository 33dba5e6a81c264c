/*
 * Checks the edges between steps, at most one dependency per step, and finds the steps that rest
 * on a given one. Both graph functions first index the nodes by step id, with pointers into the
 * caller's vector that are used only during the call. Validation tests every edge by itself and
 * then walks the dependency chains for a cycle; the dependents search reverses the edges and walks
 * outwards from the source. Faults come back as variant values, and the two text functions visit
 * them to produce wording for users or for logs.
 */
#include "services/protocols/protocol_dag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zarvo_backend::services::protocol_dag {

namespace {

// Nodes by step id; a later node with the same id wins.
std::unordered_map<Uuid, const DagNode*> index_nodes(const std::vector<DagNode>& nodes) {
  std::unordered_map<Uuid, const DagNode*> index;
  index.reserve(nodes.size());
  for (const auto& n : nodes) index[n.step_id] = &n;
  return index;
}

// Joins several lambdas into one visitor: each base brings its call operator, and overload
// resolution picks the one for the variant's alternative. An alternative without a matching lambda
// fails to compile, so a new kind of fault has to be handled in both text functions.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::optional<DagError> validate_dag(const std::vector<DagNode>& nodes) {
  const auto index = index_nodes(nodes);
  for (const auto& node : nodes) {
    if (!node.depends_on_step_id) continue;
    const Uuid& target_id = *node.depends_on_step_id;
    if (target_id == node.step_id) return SelfReference{node.step_id};
    auto it = index.find(target_id);
    if (it == index.end()) return UnknownTarget{node.step_id, target_id};
    const DagNode& target = *it->second;
    // Compared only when both nodes carry a protocol, so nodes without one pass this test.
    if (node.protocol_id && target.protocol_id && *node.protocol_id != *target.protocol_id)
      return CrossProtocol{node.step_id, target_id};
    // Equal orders are refused too: a step at 2 may depend on one at 1, but not on another at 2.
    if (target.sort_order >= node.sort_order)
      return ForwardEdge{node.step_id, node.sort_order, target_id, target.sort_order};
  }

  // The edge pass makes sort orders fall along every edge; this is the last safeguard.
  enum class Mark { InProgress, Finished };
  std::unordered_map<Uuid, Mark> marks;
  for (const auto& start : nodes) {
    if (marks.count(start.step_id)) continue;
    // Depth-first walk with an explicit stack; the flag marks the second visit to a node, once its
    // dependency has been dealt with.
    std::vector<std::pair<Uuid, bool>> stack{{start.step_id, false}};
    while (!stack.empty()) {
      // Copied out, because pop_back destroys the entry.
      auto [id, leaving] = stack.back();
      stack.pop_back();
      if (leaving) {
        marks[id] = Mark::Finished;
        continue;
      }
      auto mark = marks.find(id);
      if (mark != marks.end()) {
        if (mark->second == Mark::InProgress) return Cycle{id};
        continue;
      }
      marks[id] = Mark::InProgress;
      // Pushed beneath the dependency, so a node is finished only after what it depends on. If A
      // and B depend on each other, the walk marks A, then B, then pops A while it is still in
      // progress and reports the cycle.
      stack.emplace_back(id, true);
      const auto& dep = index.at(id)->depends_on_step_id;
      if (dep && index.count(*dep)) {
        auto dm = marks.find(*dep);
        if (dm == marks.end() || dm->second != Mark::Finished) stack.emplace_back(*dep, false);
      }
    }
  }
  return std::nullopt;
}

Dependents transitively_dependent(const std::vector<DagNode>& nodes, const Uuid& source) {
  const auto index = index_nodes(nodes);
  auto src = index.find(source);
  if (src == index.end()) return {{}, SourceNotInGraph{source}};
  const std::int32_t source_order = src->second->sort_order;

  auto sort_order_of = [&](const Uuid& id) { return index.at(id)->sort_order; };
  auto by_sort_order = [&](std::vector<Uuid>& ids) {
    std::stable_sort(ids.begin(), ids.end(),
                     [&](const Uuid& a, const Uuid& b) { return sort_order_of(a) < sort_order_of(b); });
  };

  const bool any_edge = std::any_of(nodes.begin(), nodes.end(),
                                    [](const DagNode& n) { return n.depends_on_step_id.has_value(); });
  std::vector<Uuid> result;
  // With orders 1, 2 and 3 and no edges, a source at 2 yields the step at 3.
  if (!any_edge) {
    for (const auto& n : nodes)
      if (n.sort_order > source_order) result.push_back(n.step_id);
    by_sort_order(result);
    return {std::move(result), std::nullopt};
  }

  std::unordered_map<Uuid, std::vector<Uuid>> dependents_of;
  for (const auto& n : nodes)
    if (n.depends_on_step_id) dependents_of[*n.depends_on_step_id].push_back(n.step_id);
  auto direct = dependents_of.find(source);
  // A source that nothing depends on gives an empty answer, not an error.
  if (direct == dependents_of.end()) return {{}, std::nullopt};

  // The edges are not validated here, so this set is what ends the walk if they form a loop.
  std::unordered_set<Uuid> visited;
  std::vector<Uuid> stack = direct->second;
  while (!stack.empty()) {
    Uuid id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    result.push_back(id);
    auto more = dependents_of.find(id);
    if (more != dependents_of.end()) stack.insert(stack.end(), more->second.begin(), more->second.end());
  }
  by_sort_order(result);
  return {std::move(result), std::nullopt};
}

std::string describe_validation_failure(const DagError& error) {
  return std::visit(
      Overload{
          [](const SelfReference&) -> std::string { return "a step depends on itself"; },
          [](const UnknownTarget&) -> std::string {
            return "depends_on_step_id points at a step that isn't in this protocol";
          },
          [](const CrossProtocol&) -> std::string {
            return "depends_on_step_id points at a step in a different protocol";
          },
          [](const ForwardEdge& e) -> std::string {
            return fmt::format(
                "a step (sort_order {}) depends on a step later in the protocol (sort_order {})",
                e.step_sort_order, e.target_sort_order);
          },
          [](const Cycle&) -> std::string { return "dependency graph contains a cycle"; },
          [](const SourceNotInGraph&) -> std::string {
            return "internal: validator returned SourceNotInGraph";
          },
      },
      error);
}

std::string debug_text(const DagError& error) {
  // Doubled braces in the formats print as single ones.
  return std::visit(
      Overload{
          [](const SelfReference& e) { return fmt::format("SelfReference {{ step: {} }}", e.step.str()); },
          [](const UnknownTarget& e) {
            return fmt::format("UnknownTarget {{ step: {}, target: {} }}", e.step.str(), e.target.str());
          },
          [](const CrossProtocol& e) {
            return fmt::format("CrossProtocol {{ step: {}, target: {} }}", e.step.str(), e.target.str());
          },
          [](const ForwardEdge& e) {
            return fmt::format(
                "ForwardEdge {{ step: {}, step_sort_order: {}, target: {}, target_sort_order: {} }}",
                e.step.str(), e.step_sort_order, e.target.str(), e.target_sort_order);
          },
          [](const Cycle& e) { return fmt::format("Cycle {{ step: {} }}", e.step.str()); },
          [](const SourceNotInGraph& e) {
            return fmt::format("SourceNotInGraph {{ source: {} }}", e.source.str());
          },
      },
      error);
}

}  // namespace zarvo_backend::services::protocol_dag
