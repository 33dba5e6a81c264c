#pragma once
// The agent tool "http_request": one call of an outside HTTP API (method, URL, headers, a
// JSON body, a time-out), answered with the status, five response headers and the body text
// cut at 4096 bytes. Every URL and redirect target passes the outbound screen and the
// connection goes only to the vetted address; every method but GET first passes the approval
// gate of outbound actions.

#include <boost/json/object.hpp>

#include "agent/tool.hpp"
#include "agent/tools/web/web_settings.hpp"

namespace zarvo_backend::agent::tools::http_request {

inline constexpr std::size_t kBodyShown = 4096;
// Bytes of a response body read at most; the rest are counted and dropped.
inline constexpr std::size_t kBodyReadCap = 4 * 1024 * 1024;

class HttpRequestTool final : public tool::AgentTool {
 public:
  HttpRequestTool();
  explicit HttpRequestTool(web::WebToolSettings settings);
  std::string_view name() const override { return "http_request"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Web; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  web::WebToolSettings settings_;
  platform::http_client::Client client_;
};

// The call's time-out: `timeout_seconds` when a non-negative integer (else 30), at most 120.
std::uint64_t timeout_seconds_of(const boost::json::object& args);
// The largest byte count of at most `limit` that ends on a character boundary of UTF-8 `text`.
std::size_t boundary_at(std::string_view text, std::size_t limit);
// `text` cut to at most `limit` bytes on a character boundary, with "... [truncated, N chars
// total]" (N: the byte length of `text`) when it was longer.
std::string cut_body(std::string_view text, std::size_t limit);

}  // namespace zarvo_backend::agent::tools::http_request
