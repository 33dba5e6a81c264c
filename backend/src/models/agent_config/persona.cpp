/*
 * Reads personas from table rows and defines the JSON conversions for personas, their bindings to
 * scopes and the related requests. Bindings have only conversions here, no row reader.
 */
#include "models/agent_config/persona.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::persona {

// In these conversions a member must be named in `.defaults`, or covered by `.all_default`, to
// fall back to its initial value when absent. A new member of a create body that clients may omit
// therefore has to be added to its list.
ZARVO_JSON_RECORD_IMPL(PersonaBinding)
ZARVO_JSON_RECORD_IMPL(PersonaBindingView)
ZARVO_JSON_RECORD_IMPL(CreatePersonaBindingRequest)
ZARVO_JSON_RECORD_IMPL(UpdatePersonaBindingRequest)
ZARVO_JSON_RECORD_IMPL(Persona)
ZARVO_JSON_RECORD_IMPL(CreatePersonaRequest, .defaults = {"description", "default_skills"})
ZARVO_JSON_RECORD_IMPL(UpdatePersonaRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(PersonaListResponse)

Persona Persona::from_row(const platform::pg::Row& row) {
  Persona p;
  p.persona_id = row.get<platform::Uuid>("persona_id");
  p.user_id = row.get<platform::Uuid>("user_id");
  p.name = row.get<std::string>("name");
  p.description = row.get<std::string>("description");
  p.system_prompt = row.get<std::string>("system_prompt");
  // The one column read as optional: a persona can exist without a tool preset.
  p.tool_preset_id = row.get<std::optional<platform::Uuid>>("tool_preset_id");
  p.default_skills = row.get<std::vector<platform::Uuid>>("default_skills");
  p.is_built_in = row.get<bool>("is_built_in");
  p.created_at = row.get<platform::json::Timestamp>("created_at");
  p.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return p;
}

}  // namespace zarvo_backend::models::persona
