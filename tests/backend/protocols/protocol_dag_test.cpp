// The dependency checks of protocol steps: the first fault of a node list, the dependents of a
// step (with the fallback when no step declares an edge), the user-facing texts and the debug
// text of the logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/protocols/protocol_dag.hpp"

namespace {

namespace dag = zarvo_backend::services::protocol_dag;
using platform::Uuid;

// Pads n to two digits, so id(7) ends in "07". It works for 0 to 99; a third digit would make the
// last group 13 characters long, which is no valid UUID.
Uuid id(int n) {
  return *Uuid::parse("00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") +
                      std::to_string(n));
}
const Uuid kP1 = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kP2 = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");

// A depends_on of -1 means no edge, while 0 is a usable id. Nodes share kP1 unless told otherwise,
// so the cross-protocol check stays out of the way in the other tests; nullopt builds a node
// without a protocol.
dag::DagNode node(int n, int sort_order, int depends_on = -1, std::optional<Uuid> protocol = kP1) {
  dag::DagNode d{id(n), sort_order, std::nullopt, protocol};
  if (depends_on >= 0) d.depends_on_step_id = id(depends_on);
  return d;
}

// Turns the optional fault into text, so that sound and faulty lists can sit in one table and be
// compared as strings.
std::string fault(const std::vector<dag::DagNode>& nodes) {
  auto e = dag::validate_dag(nodes);
  return e ? dag::debug_text(*e) : "none";
}

TEST(ProtocolDag, ValidateReportsTheFirstFaultInNodeOrder) {
  struct Case {
    const char* name;
    std::vector<dag::DagNode> nodes;
    std::string expected;
  };
  const std::string s1 = id(1).str(), s2 = id(2).str(), s3 = id(3).str(), s9 = id(9).str();
  // An edge must lead to a strictly smaller sort order, so 2 to 2 is refused like 0 to 1. In the
  // last case step 2 points forward and step 3 at itself; step 2 is reported because it comes
  // first in the list, whatever the kind of fault.
  std::vector<Case> cases = {
      {"empty", {}, "none"},
      {"no edges", {node(1, 0), node(2, 0), node(3, 1)}, "none"},
      {"sound chain", {node(1, 0), node(2, 1, 1), node(3, 2, 2)}, "none"},
      // Self-reference wins over the sort-order test.
      {"self", {node(1, 0), node(2, 1, 2)}, "SelfReference { step: " + s2 + " }"},
      {"unknown", {node(1, 0), node(2, 1, 9)}, "UnknownTarget { step: " + s2 + ", target: " + s9 + " }"},
      {"cross protocol",
       {node(1, 0, -1, kP2), node(2, 1, 1)},
       "CrossProtocol { step: " + s2 + ", target: " + s1 + " }"},
      {"no protocol id judged by order only", {node(1, 0, -1, std::nullopt), node(2, 1, 1)}, "none"},
      {"forward",
       {node(1, 0, 2), node(2, 1)},
       "ForwardEdge { step: " + s1 + ", step_sort_order: 0, target: " + s2 + ", target_sort_order: 1 }"},
      {"equal sort order",
       {node(1, 2), node(2, 2, 1)},
       "ForwardEdge { step: " + s2 + ", step_sort_order: 2, target: " + s1 + ", target_sort_order: 2 }"},
      {"first faulty step named",
       {node(1, 0), node(2, 1, 3), node(3, 2, 3)},
       "ForwardEdge { step: " + s2 + ", step_sort_order: 1, target: " + s3 + ", target_sort_order: 2 }"},
  };
  // The row's name is added to the message because EXPECT_EQ lets the loop go on, and several rows
  // can fail in one run.
  for (const auto& c : cases) EXPECT_EQ(fault(c.nodes), c.expected) << c.name;
}

TEST(ProtocolDag, DescriptionsOfEveryFault) {
  EXPECT_EQ(dag::describe_validation_failure(dag::SelfReference{id(1)}), "a step depends on itself");
  EXPECT_EQ(dag::describe_validation_failure(dag::UnknownTarget{id(1), id(2)}),
            "depends_on_step_id points at a step that isn't in this protocol");
  EXPECT_EQ(dag::describe_validation_failure(dag::CrossProtocol{id(1), id(2)}),
            "depends_on_step_id points at a step in a different protocol");
  // Two equal sort orders are worded as "later" too, in line with the rule that an equal order
  // counts as a forward edge.
  EXPECT_EQ(dag::describe_validation_failure(dag::ForwardEdge{id(1), 2, id(2), 2}),
            "a step (sort_order 2) depends on a step later in the protocol (sort_order 2)");
  EXPECT_EQ(dag::describe_validation_failure(dag::Cycle{id(1)}), "dependency graph contains a cycle");
  EXPECT_EQ(dag::describe_validation_failure(dag::SourceNotInGraph{id(1)}),
            "internal: validator returned SourceNotInGraph");
  EXPECT_EQ(dag::debug_text(dag::Cycle{id(1)}), "Cycle { step: " + id(1).str() + " }");
  EXPECT_EQ(dag::debug_text(dag::SourceNotInGraph{id(4)}),
            "SourceNotInGraph { source: " + id(4).str() + " }");
}

// Checks for an error before handing back the steps; otherwise an unknown source could pass for a
// step that has no dependents.
std::vector<Uuid> dependents(const std::vector<dag::DagNode>& nodes, int source) {
  auto r = dag::transitively_dependent(nodes, id(source));
  EXPECT_FALSE(r.error.has_value());
  return r.steps;
}

TEST(ProtocolDag, WithoutEdgesEveryStepOfAGreaterSortOrderDependsButNotItsEquals) {
  std::vector<dag::DagNode> nodes = {node(1, 1), node(2, 3), node(3, 3), node(4, 5), node(5, 4)};
  // Step 2 has sort order 3. Step 3 shares it and step 1 is lower, so both stay out. Steps 5
  // (order 4) and 4 (order 5) remain, and come back by sort order, not in list order.
  EXPECT_EQ(dependents(nodes, 2), (std::vector<Uuid>{id(5), id(4)}));
  EXPECT_EQ(dependents(nodes, 4), std::vector<Uuid>{});
}

TEST(ProtocolDag, WithEdgesOnlyTransitiveDependentsCountSortedStably) {
  // 1 <- 2 <- 4, 1 <- 3, 5 alone; 3 and 4 share a sort order.
  std::vector<dag::DagNode> nodes = {node(1, 0), node(2, 1, 1), node(3, 2, 1), node(4, 2, 2), node(5, 3)};
  // The walk takes the stack's last entry first: 3, then 2, then 4 — stable sort keeps 3 before 4.
  EXPECT_EQ(dependents(nodes, 1), (std::vector<Uuid>{id(2), id(3), id(4)}));
  // Steps 3 and 5 also sort after step 2, yet only step 4 leads back to it. Once the list declares
  // edges, the rule by sort order no longer applies.
  EXPECT_EQ(dependents(nodes, 2), (std::vector<Uuid>{id(4)}));
  EXPECT_EQ(dependents(nodes, 5), std::vector<Uuid>{});
  auto missing = dag::transitively_dependent(nodes, id(9));
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(dag::debug_text(*missing.error), "SourceNotInGraph { source: " + id(9).str() + " }");
  // In an empty list the source is missing as well, so the answer is an error and not an empty
  // result.
  EXPECT_TRUE(dag::transitively_dependent({}, id(1)).error.has_value());
}

TEST(ProtocolDag, ACyclicListStillEnds) {
  // validate_dag refuses such a list (its edges cannot all fall in sort order); the walk over it
  // must still stop, and only a cycle through the source brings the source in.
  std::vector<dag::DagNode> nodes = {node(1, 0, 2), node(2, 1, 1)};
  // Each step depends on the other. From step 1 the walk finds 2, and from 2 it finds 1 again;
  // both are then known and it ends. The result is ordered by sort order, 0 before 1.
  auto r = dag::transitively_dependent(nodes, id(1));
  EXPECT_EQ(r.steps, (std::vector<Uuid>{id(1), id(2)}));
}

}  // namespace
