#pragma once
// The agent tool "ingest_youtube_url": public videos into Markdown files in a folder the agent
// may write. Each video is one run of the video engine (Gemini watches it and writes the
// summary; the engine writes the file through a ".partial" sibling and keeps its lineage row),
// one after another, while the steps the engine reports stream into the chat's tool-call block
// as progress lines. A stopped turn starts no further video; what finished stays.

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/tool.hpp"
#include "agent/tools/web/web_settings.hpp"

namespace zarvo_backend::agent::tools::ingest_youtube {

inline constexpr std::size_t kMaxUrls = 50;
// Step names the engine may report before the forwarder has sent them on.
inline constexpr std::size_t kProgressRoom = 32;

class IngestYoutubeUrlTool final : public tool::AgentTool {
 public:
  IngestYoutubeUrlTool();
  explicit IngestYoutubeUrlTool(web::WebToolSettings settings);
  std::string_view name() const override { return "ingest_youtube_url"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::string summarize(std::string_view body) const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  web::WebToolSettings settings_;
};

// The label of an engine step in the progress lines ("requesting_gemini": "Waiting for
// Gemini"; an unknown step with its "_" as spaces).
std::string label_for_step(std::string_view step);

}  // namespace zarvo_backend::agent::tools::ingest_youtube
