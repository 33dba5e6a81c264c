/*
 * Checks that a recording holds exactly one record extraction, then copies its steps unchanged
 * into a flow and gathers the sites they navigated to. The checks come first, so a refused
 * recording yields only its message and no partial flow.
 */
#include "services/browser/distill.hpp"

#include <algorithm>

#include "services/agent_config/playbook_service.hpp"

namespace zarvo_backend::services::browser {

using models::web_flow::WebFlowStep;

std::variant<Distilled, std::string> distill(const std::vector<WebFlowStep>& steps) {
  if (steps.empty()) return std::string("nothing recorded yet — navigate and extract first");
  const auto extractions = std::count_if(steps.begin(), steps.end(), [](const WebFlowStep& s) {
    return std::holds_alternative<WebFlowStep::ExtractRecords>(s.kind);
  });
  if (extractions == 0)
    return std::string(
        "no terminal extraction — call `browser_extract` in records mode (container + fields) so the flow "
        "lands "
        "rows");
  if (extractions > 1)
    return std::to_string(extractions) +
           " terminal extractions found — a Browser Connector needs exactly one";
  Distilled out;
  out.flow.version = 1;
  out.flow.steps = steps;
  for (const auto& s : steps) {
    // Other kinds of step add no domain, so a site reached without a navigate step is not listed.
    const auto* nav = std::get_if<WebFlowStep::Navigate>(&s.kind);
    if (!nav) continue;
    // Only a URL with a host names a domain; the site of that host is its registrable domain.
    if (!playbook_service::url_host(nav->url)) continue;
    auto domain = playbook_service::registrable_domain(nav->url);
    if (!domain) continue;
    // A page on a.example.org and then one on b.example.org both give example.org, which is stored
    // once.
    if (std::find(out.domains.begin(), out.domains.end(), *domain) == out.domains.end())
      out.domains.push_back(std::move(*domain));
  }
  return out;
}

}  // namespace zarvo_backend::services::browser
