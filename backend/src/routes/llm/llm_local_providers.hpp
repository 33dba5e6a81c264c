#pragma once
// The local providers of the caller (their own user id, not the acting one), on the
// default pool: list, create, read, update, delete, and the selection of the active
// provider and of the local path.

#include <boost/describe/class.hpp>
#include <optional>
#include <vector>

#include "models/llm/local_provider.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::llm_local_providers {

struct LocalProviderListResponse {
  std::vector<models::local_provider::LocalProvider> providers;
  bool use_local = false;
  std::optional<platform::Uuid> active_local_provider_id;
};
BOOST_DESCRIBE_STRUCT(LocalProviderListResponse, (), (providers, use_local, active_local_provider_id))
ZARVO_JSON_RECORD(LocalProviderListResponse)

platform::http::Response list_local_providers(const AppState& state, platform::http::Request& request);
platform::http::Response create_local_provider(const AppState& state, platform::http::Request& request);
platform::http::Response get_local_provider(const AppState& state, platform::http::Request& request);
platform::http::Response update_local_provider(const AppState& state, platform::http::Request& request);
platform::http::Response delete_local_provider(const AppState& state, platform::http::Request& request);
platform::http::Response set_active_local_provider(const AppState& state, platform::http::Request& request);
platform::http::Response set_use_local(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::llm_local_providers
