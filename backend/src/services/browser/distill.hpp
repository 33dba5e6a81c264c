#pragma once
// A live session's recorded steps turned into a web flow (version 1, every step in order) with
// the domains it visited: for each "navigate" step whose URL has a host, the host's registrable
// domain (services/agent_config/playbook_service::registrable_domain; the host itself when it
// has none), duplicates dropped, first-seen order kept.

#include <string>
#include <variant>
#include <vector>

#include "models/browser/web_flow.hpp"

namespace zarvo_backend::services::browser {

struct Distilled {
  models::web_flow::WebFlow flow;
  std::vector<std::string> domains;
};

// The distilled flow, or the text of why the steps cannot become a connector's flow: none at
// all, no "extract_records" step, or more than one.
std::variant<Distilled, std::string> distill(const std::vector<models::web_flow::WebFlowStep>& steps);

}  // namespace zarvo_backend::services::browser
