#pragma once
// Local providers: OpenAI-compatible chat servers a user registers by hand, as shown
// to the UI (never with their key), and the request bodies of their endpoints.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::local_provider {

struct LocalProvider {
  platform::Uuid id;
  platform::Uuid user_id;
  std::string name;
  std::string kind;
  std::string base_url;
  std::string model;
  std::string key_hint;  // "" when no key is stored
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(LocalProvider, (),
                      (id, user_id, name, kind, base_url, model, key_hint, created_at, updated_at))
ZARVO_JSON_RECORD(LocalProvider)

struct CreateLocalProviderRequest {
  std::string name;
  std::string kind;
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;  // absent, null and "" all mean no key
};
BOOST_DESCRIBE_STRUCT(CreateLocalProviderRequest, (), (name, kind, base_url, model, api_key))
ZARVO_JSON_RECORD(CreateLocalProviderRequest)

// A partial update: an absent or null member keeps the stored value, except api_key,
// which has three states: absent keeps the key, null (or "") removes it, a text
// replaces it.
struct UpdateLocalProviderRequest {
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::optional<std::string>> api_key;
};
BOOST_DESCRIBE_STRUCT(UpdateLocalProviderRequest, (), (name, kind, base_url, model, api_key))
ZARVO_JSON_RECORD(UpdateLocalProviderRequest)

struct SetUseLocalRequest {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(SetUseLocalRequest, (), (enabled))
ZARVO_JSON_RECORD(SetUseLocalRequest)

// No id (absent or null) clears the selection.
struct SetActiveLocalProviderRequest {
  std::optional<platform::Uuid> id;
};
BOOST_DESCRIBE_STRUCT(SetActiveLocalProviderRequest, (), (id))
ZARVO_JSON_RECORD(SetActiveLocalProviderRequest)

}  // namespace zarvo_backend::models::local_provider
