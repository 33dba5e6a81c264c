#pragma once
// A persona: a user's named identity for the agent, with the prose that opens a
// conversation's system prompt, its default tool preset and the skills attached to a new
// conversation. One row of `personas`.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace zarvo_backend::models::persona
