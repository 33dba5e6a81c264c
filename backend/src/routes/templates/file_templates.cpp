/*
 * Serves the caller's file templates by filling the five slots of the shared record routes with
 * functions of the file template service. The frame passes the user's id before the record's; both
 * are Uuids, so a function with the two swapped would still compile.
 */
#include "routes/templates/file_templates.hpp"

#include "models/workflows/orchestration_templates.hpp"
#include "routes/record_routes.hpp"
#include "services/templates/file_template_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace file_template_ops = services::file_template_service;
namespace m = models::orchestration;

void register_file_template_routes(RouteRegistry& registry) {
  add_record_routes<m::FileTemplate, m::FileTemplateListResponse, m::CreateFileTemplateRequest,
                    m::UpdateFileTemplateRequest>(
      registry, "/api/orchestration/file-templates",
      {.list =
           [](platform::pg::Pool& pool, const platform::Uuid& user_id) {
             // Only the list needs a lambda, to wrap the service's result in the list record the
             // frame answers with.
             return m::FileTemplateListResponse{file_template_ops::list_file_templates(pool, user_id)};
           },
       .create = file_template_ops::create_file_template,
       .get = file_template_ops::get_file_template,
       .update = file_template_ops::update_file_template,
       .remove = file_template_ops::delete_file_template});
}

}  // namespace zarvo_backend::routes::orchestration
