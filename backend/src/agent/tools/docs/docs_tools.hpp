#pragma once
// The help pages the agent reads: the section table that decides which embedded pages exist,
// the index built once per process, and the tools "search_docs" (title, then section, then
// body matches, with snippets) and "load_doc" (one whole page).

#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::docs {

// One indexed page.
struct DocEntry {
  std::string doc_path;  // "<section slug>/<page slug>"
  std::string label;     // the page title
  std::string section_title;
  std::string body;
  std::string body_lower;
};

// The pages of the section table that the executable holds, in table order; built on first
// use.
const std::vector<DocEntry>& doc_index();
// The section titles in table order, joined with ", ".
const std::string& sections_summary();

struct SearchHit {
  std::string doc_path;
  std::string label;
  std::string section_title;
  std::string snippet;
  std::string match_kind;  // "label", "section" or "body"
};

// At most 10 hits for the (trimmed, non-empty) query: title matches, then section matches,
// then body matches, each in table order.
std::vector<SearchHit> search(std::string_view query);
// About 100 bytes of the body on either side of the first match of the lower-cased query (the
// first 200 bytes without one), white space collapsed, with "… " / " …" where it was cut.
std::string snippet_of(const DocEntry& entry, std::string_view query_lower);

class SearchDocsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "search_docs"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Docs; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class LoadDocTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "load_doc"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Docs; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::docs
