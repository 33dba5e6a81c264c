#pragma once
// The agent tool "fetch_url": one public web page as readable text with a short header (final
// URL, status, content type). HTML and XHTML are reduced to the text of their main content
// area; every other body is returned as it came, decoded by its declared charset. Every URL
// and redirect target passes the outbound screen; bodies are capped at 4 MiB, and bytes past
// the cap are counted, never kept.

#include <string>
#include <string_view>

#include "agent/tool.hpp"
#include "agent/tools/web/web_settings.hpp"

namespace platform::html {
class Node;
}

namespace zarvo_backend::agent::tools::fetch_url {

inline constexpr std::uint64_t kDefaultMaxChars = 65536;
inline constexpr std::uint64_t kLeastMaxChars = 1024;
inline constexpr std::uint64_t kGreatestMaxChars = 262144;
inline constexpr std::size_t kBodyCap = 4194304;
inline constexpr int kRedirectLimit = 5;

class FetchUrlTool final : public tool::AgentTool {
 public:
  FetchUrlTool();
  explicit FetchUrlTool(web::WebToolSettings settings);
  std::string_view name() const override { return "fetch_url"; }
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

// Appends the readable text of `element` to `out`: skipped elements (scripts, navigation,
// hidden parts) add nothing, block elements add a line feed before and after their content.
void walk_text(const platform::html::Node& element, std::string& out);
// Line by line: trailing blanks dropped, runs of spaces, tabs and carriage returns folded to
// one space, at most one empty line after a line of text; the whole trimmed.
std::string clean_text(std::string_view text);
// The readable text of an HTML page: the content root (main, article, … body) walked and
// cleaned.
std::string extract_page_text(std::string_view html);

}  // namespace zarvo_backend::agent::tools::fetch_url
