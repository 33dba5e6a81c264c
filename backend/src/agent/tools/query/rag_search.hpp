#pragma once
// The agent tool "rag_search": a search by meaning over the indexed chunks of the user's rows
// and files, answered as numbered passages. The search runs for the conversation's user and
// within its scope: its entity types and, for files, its read roots.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/tool.hpp"
#include "models/rag_search.hpp"

namespace zarvo_backend::agent::tools::rag_search {

// The request of a call: top_k from `k` (1..20, 5 by default), threshold 0.4, parent depth 1, no
// siblings; the recognised scope kinds; the UUIDs of `entity_type_ids` as the model gave them,
// narrowed to the scope's types (an empty intersection is InvalidInput; none given: none, so file
// chunks stay in reach); the strings of `folder_paths`, each of which must lie inside a read root
// when there are any (none given: the read roots). Throws ToolError::InvalidInput ("missing
// 'query'" first).
models::rag::RagSearchRequest build_request(const boost::json::object& args,
                                            const tool::AgentContextScope& scope,
                                            const std::vector<std::string>& read_roots);

// The entity types a conversation's scope lets the search read: none (no narrowing) for an empty
// scope, else the scope's types. They narrow entity chunks only.
std::optional<std::vector<platform::Uuid>> readable_entity_types(const tool::AgentContextScope& scope);

// The success text of a response: "No results found for "<query>"." or the numbered passages.
std::string render_response(std::string_view query, const models::rag::RagSearchResponse& response);

class RagSearchTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "rag_search"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Search; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  // "<n> RAG chunks; top sources: [<names>]; top score <s> (<len> bytes total)".
  std::string summarize(std::string_view body) const override;
};

}  // namespace zarvo_backend::agent::tools::rag_search
