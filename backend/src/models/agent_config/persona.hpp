#pragma once
// A persona: a user's named identity for the agent, with the prose that opens a
// conversation's system prompt, its default tool preset and the skills attached to a new
// conversation. One row of `personas`.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_config/scope_binding.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::persona {

struct Persona {
  platform::Uuid persona_id;
  platform::Uuid user_id;
  std::string name;
  std::string description;
  std::string system_prompt;
  std::optional<platform::Uuid> tool_preset_id;
  std::vector<platform::Uuid> default_skills;
  bool is_built_in = false;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  static Persona from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(Persona, (),
                      (persona_id, user_id, name, description, system_prompt, tool_preset_id, default_skills,
                       is_built_in, created_at, updated_at))
ZARVO_JSON_RECORD(Persona)

// The body of create: `description` and `default_skills` may be absent, not null.
struct CreatePersonaRequest {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::optional<platform::Uuid> tool_preset_id;
  std::vector<platform::Uuid> default_skills;
};
BOOST_DESCRIBE_STRUCT(CreatePersonaRequest, (),
                      (name, description, system_prompt, tool_preset_id, default_skills))
ZARVO_JSON_RECORD(CreatePersonaRequest)

// The body of update: an absent or null member keeps the stored value, except `tool_preset_id`,
// which null clears.
struct UpdatePersonaRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::optional<platform::Uuid>> tool_preset_id;
  std::optional<std::vector<platform::Uuid>> default_skills;
};
BOOST_DESCRIBE_STRUCT(UpdatePersonaRequest, (),
                      (name, description, system_prompt, tool_preset_id, default_skills))
ZARVO_JSON_RECORD(UpdatePersonaRequest)

struct PersonaListResponse {
  std::vector<Persona> personas;
};
BOOST_DESCRIBE_STRUCT(PersonaListResponse, (), (personas))
ZARVO_JSON_RECORD(PersonaListResponse)

// A binding of one entity type or group of the user (its scope) to one persona: the stored row.
struct PersonaBinding {
  platform::Uuid binding_id;
  platform::Uuid user_id;
  std::string scope_kind;
  platform::Uuid scope_id;
  platform::Uuid persona_id;
  platform::json::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(PersonaBinding, (), (binding_id, user_id, scope_kind, scope_id, persona_id, created_at))
ZARVO_JSON_RECORD(PersonaBinding)

// A listed binding, with the names of its scope and of what it binds.
struct PersonaBindingView {
  platform::Uuid binding_id;
  std::string scope_kind;
  platform::Uuid scope_id;
  std::string scope_name;
  platform::Uuid persona_id;
  std::string persona_name;
  platform::json::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(PersonaBindingView, (),
                      (binding_id, scope_kind, scope_id, scope_name, persona_id, persona_name, created_at))
ZARVO_JSON_RECORD(PersonaBindingView)

struct CreatePersonaBindingRequest {
  scope_binding::ScopeKind scope_kind = scope_binding::ScopeKind::EntityType;
  platform::Uuid scope_id;
  platform::Uuid persona_id;
};
BOOST_DESCRIBE_STRUCT(CreatePersonaBindingRequest, (), (scope_kind, scope_id, persona_id))
ZARVO_JSON_RECORD(CreatePersonaBindingRequest)

struct UpdatePersonaBindingRequest {
  platform::Uuid persona_id;
};
BOOST_DESCRIBE_STRUCT(UpdatePersonaBindingRequest, (), (persona_id))
ZARVO_JSON_RECORD(UpdatePersonaBindingRequest)

}  // namespace zarvo_backend::models::persona
