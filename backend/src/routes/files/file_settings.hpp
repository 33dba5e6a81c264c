#pragma once
// /api/settings/files: the caller's file settings, the front-matter keys under which a file
// carries its UID (services/files/user_file_settings_service.hpp). They live in the application's
// own database, whatever connection the request names.

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::file_settings {

// The answer of both routes.
struct FileSettingsResponse {
  std::vector<std::string> reference_metadata_keys;
};
BOOST_DESCRIBE_STRUCT(FileSettingsResponse, (), (reference_metadata_keys))
ZARVO_JSON_RECORD(FileSettingsResponse)

// The body of the write; the member is required.
struct UpdateFileSettingsRequest {
  std::vector<std::string> reference_metadata_keys;
};
BOOST_DESCRIBE_STRUCT(UpdateFileSettingsRequest, (), (reference_metadata_keys))
ZARVO_JSON_RECORD(UpdateFileSettingsRequest)

platform::http::Response get_file_settings(const AppState& state, platform::http::Request& request);
platform::http::Response put_file_settings(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::file_settings
