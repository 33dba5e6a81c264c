#pragma once
// File templates of a user: named skeleton texts, optionally tied to a file extension, that
// the agent follows when it writes a file. One statement per operation, scoped to the
// caller; several templates may share a name. The template routes and the agent's
// authoring tools both go through here.

#include <vector>

#include "models/workflows/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::file_template_service {

using models::orchestration::CreateFileTemplateRequest;
using models::orchestration::FileTemplate;
using models::orchestration::UpdateFileTemplateRequest;

// Every template of the caller, ordered by name. Throws AppError (database).
std::vector<FileTemplate> list_file_templates(platform::pg::Pool& pool, const platform::Uuid& user_id);

// One template of the caller. Throws AppError: not found "not found" (no such template of the
// caller); database.
FileTemplate get_file_template(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& template_id);

// Stores a new template; absent optional members are stored as NULL. Throws AppError
// (database).
FileTemplate create_file_template(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const CreateFileTemplateRequest& request);

// Replaces the members that are given (an empty text included) and keeps the others.
// Throws AppError: not found "not found" (no such template of the caller); database.
FileTemplate update_file_template(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& template_id,
                                  const UpdateFileTemplateRequest& request);

// Throws AppError: not found "not found" (no such template of the caller); database.
void delete_file_template(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const platform::Uuid& template_id);

}  // namespace zarvo_backend::services::file_template_service
