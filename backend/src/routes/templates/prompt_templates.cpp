/*
 * Serves the caller's prompt templates by plugging the template service into the shared record
 * routes. The frame owns paths and request handling; the lambdas here only adapt the argument
 * order and wrap the list.
 */
#include "routes/templates/prompt_templates.hpp"

#include "models/workflows/orchestration_templates.hpp"
#include "routes/record_routes.hpp"
#include "services/templates/template_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace prompt_template_ops = services::template_service;
namespace m = models::orchestration;

// The frame hands every slot that names a record the user id first and the template id second.
// Both are Uuids, so passing them on in the wrong order would compile and look up a template by
// the user's id.
void register_prompt_template_routes(RouteRegistry& registry) {
  using platform::Uuid;
  using platform::pg::Pool;
  // The template service takes the template id before the caller's.
  add_record_routes<m::PromptTemplate, m::TemplateListResponse, m::CreateTemplateRequest,
                    m::UpdateTemplateRequest>(
      registry, "/api/orchestration/templates",
      {.list =
           [](Pool& pool, const Uuid& user_id) {
             return m::TemplateListResponse{prompt_template_ops::list_templates(pool, user_id)};
           },
       .create =
           [](Pool& pool, const Uuid& user_id, const m::CreateTemplateRequest& body) {
             return prompt_template_ops::create_template(pool, user_id, body);
           },
       .get = [](Pool& pool, const Uuid& user_id,
                 const Uuid& id) { return prompt_template_ops::get_template(pool, id, user_id); },
       .update =
           [](Pool& pool, const Uuid& user_id, const Uuid& id, const m::UpdateTemplateRequest& body) {
             // The ids change places here and in get and remove; create has no template id and
             // forwards its arguments unchanged.
             return prompt_template_ops::update_template(pool, id, user_id, body);
           },
       .remove = [](Pool& pool, const Uuid& user_id,
                    const Uuid& id) { prompt_template_ops::delete_template(pool, id, user_id); }});
}

}  // namespace zarvo_backend::routes::orchestration
