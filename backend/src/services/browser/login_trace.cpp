#include "services/browser/login_trace.hpp"

#include <algorithm>

namespace zarvo_backend::services::browser {

bool holds_login(const std::vector<models::web_flow::WebFlowStep>& trace) {
  return std::any_of(trace.begin(), trace.end(), [](const models::web_flow::WebFlowStep& step) {
    const auto* typed = std::get_if<models::web_flow::WebFlowStep::Type>(&step.kind);
    return typed && typed->text == kMaskedSecret;
  });
}

}  // namespace zarvo_backend::services::browser
