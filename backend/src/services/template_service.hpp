#pragma once
// Prompt templates of a user: listing them and creating one.

#include <vector>

#include "models/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::template_service {

using models::orchestration::CreateTemplateRequest;
using models::orchestration::PromptTemplate;

// Every template of the caller, ordered by name. Throws AppError (database).
std::vector<PromptTemplate> list_templates(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Stores a template of the caller; an absent list is stored as an empty array. Throws AppError
// (database).
PromptTemplate create_template(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const CreateTemplateRequest& request);

}  // namespace zarvo_backend::services::template_service
