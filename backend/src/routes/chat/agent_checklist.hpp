#pragma once
// The user's side of a conversation's checklist: list, add, edit text or position, delete. Every
// route loads the conversation for the caller first (missing or another user's: 404 "not
// found"); each successful write tells a live chat view through a "checklist_changed" event.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

struct CreateChecklistItemRequest {
  std::string text;
  std::optional<platform::Uuid> after_id;
};
BOOST_DESCRIBE_STRUCT(CreateChecklistItemRequest, (), (text, after_id))
ZARVO_JSON_RECORD(CreateChecklistItemRequest)

struct UpdateChecklistItemRequest {
  std::optional<std::string> text;
  std::optional<std::int32_t> position;
};
BOOST_DESCRIBE_STRUCT(UpdateChecklistItemRequest, (), (text, position))
ZARVO_JSON_RECORD(UpdateChecklistItemRequest)

platform::http::Response get_checklist(const AppState& state, platform::http::Request& request);
platform::http::Response create_checklist_item(const AppState& state, platform::http::Request& request);
platform::http::Response update_checklist_item(const AppState& state, platform::http::Request& request);
platform::http::Response delete_checklist_item(const AppState& state, platform::http::Request& request);

void register_checklist_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
