#pragma once
// The agent tool "web_search": a web search through the Exa service, answered with a
// synthesised answer and its sources as pretty JSON. With EXA_API_KEY set it asks the search
// API ("/answer", or "/search" for counts, dates and domains) and falls back to the Exa MCP
// endpoint when that fails; without a key it asks the MCP endpoint alone.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tools/web/web_settings.hpp"

namespace zarvo_backend::agent::tools::web_search {

struct SearchOptions {
  std::uint64_t num_results = 5;
  std::optional<std::string> recency_filter;
  std::vector<std::string> domain_filter;
};

// One source of the MCP endpoint's text.
struct McpEntry {
  std::string title;
  std::string url;
  std::string text;
  bool operator==(const McpEntry&) const = default;
};

class WebSearchTool final : public tool::AgentTool {
 public:
  WebSearchTool();
  explicit WebSearchTool(web::WebToolSettings settings);
  std::string_view name() const override { return "web_search"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Web; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  std::string summarize(std::string_view body) const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  web::WebToolSettings settings_;
  platform::http_client::Client client_;
};

// (include list, exclude list): entries trimmed, blanks dropped, a leading "-" excludes.
std::pair<std::vector<std::string>, std::vector<std::string>> split_domain_filter(
    const std::vector<std::string>& entries);
// "day", "week", "month" or "year" before now, as RFC 3339 in UTC ("+00:00"); none otherwise.
std::optional<std::string> recency_to_start_date(std::string_view recency);
// The query with "site:"/"-site:" words for the domains and "past week" (etc.) for the recency.
std::string enrich_query_for_mcp(std::string_view query, const SearchOptions& options);
// The JSON-RPC envelope of an MCP answer: the first "data:" line of an event stream holding an
// object with "result" or "error", else the whole body as such an object; none otherwise.
std::optional<boost::json::value> parse_mcp_envelope(std::string_view body);
// The "Title: / URL: / Text: " blocks of the MCP result text; entries without a URL dropped.
std::vector<McpEntry> parse_mcp_text_blocks(std::string_view text);

// The summary of a stored search result (shared with web_search_gemini): the count, the query
// quoted, the first titles and the domains, and the content's length; `tool_name` names the
// tool in the form for a content that is not JSON.
std::string search_summary(std::string_view tool_name, std::string_view content);
// `text` as a double-quoted literal: \" \\ \t \r \n \0 escaped, other control characters as
// \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace zarvo_backend::agent::tools::web_search
