#pragma once
// The browsing playbooks under /api/playbooks: list the caller's playbooks, edit one (title,
// body, status), delete one (services/agent_config/playbook_service.hpp). They run on the
// request's pool.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::playbooks {

platform::http::Response list(const AppState& state, platform::http::Request& request);
platform::http::Response update(const AppState& state, platform::http::Request& request);
platform::http::Response delete_playbook(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::playbooks
