#pragma once
// Logins in a session's step trace. A login's typed values are recorded as kMaskedSecret,
// never as typed, and such a step marks the trace as holding a login: a trace that holds one is
// never saved as a flow (it would replay a login without the vault's checks).

#include <string_view>
#include <vector>

#include "models/browser/web_flow.hpp"

namespace zarvo_backend::services::browser {

inline constexpr std::string_view kMaskedSecret = "••••";

// Whether any step types the masked value: the mark a login leaves.
bool holds_login(const std::vector<models::web_flow::WebFlowStep>& trace);

}  // namespace zarvo_backend::services::browser
