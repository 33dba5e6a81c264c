#pragma once
// The agent tool "web_search_gemini": a web question answered by Gemini with Google Search
// grounding (one generateContent call on the user's stored Gemini key), with the web sources
// the answer was grounded on, and one usage event for the tokens it spent.

#include "agent/tool.hpp"
#include "agent/tools/web/web_settings.hpp"

namespace zarvo_backend::agent::tools::web_search_gemini {

class WebSearchGeminiTool final : public tool::AgentTool {
 public:
  WebSearchGeminiTool();
  explicit WebSearchGeminiTool(web::WebToolSettings settings);
  std::string_view name() const override { return "web_search_gemini"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Web; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  std::string summarize(std::string_view body) const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  web::WebToolSettings settings_;
  std::string base_url_;
  platform::http_client::Client client_;
};

// A model name that may go into the request's path: letters, digits, '.', '_' and '-' only.
bool is_model_name(std::string_view model);

}  // namespace zarvo_backend::agent::tools::web_search_gemini
