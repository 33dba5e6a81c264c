#pragma once
// Prompt templates of a user: reading, listing and creating them, and filling a prompt's
// {{Name.field}} placeholders from input rows.

#include <string>
#include <string_view>
#include <vector>

#include "models/workflows/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::template_service {

using models::orchestration::CreateTemplateRequest;
using models::orchestration::PromptTemplate;

// The caller's template. Throws AppError: not found "not found"; database.
PromptTemplate get_template(platform::pg::Pool& pool, const platform::Uuid& template_id,
                            const platform::Uuid& user_id);

// The same read on a connection the caller holds (a transaction's).
PromptTemplate get_template(platform::pg::Connection& conn, const platform::Uuid& template_id,
                            const platform::Uuid& user_id);

// Every template of the caller, ordered by name. Throws AppError (database).
std::vector<PromptTemplate> list_templates(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Stores a template of the caller; an absent list is stored as an empty array. Throws AppError
// (database).
PromptTemplate create_template(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const CreateTemplateRequest& request);

// The same insert on a connection the caller holds (a transaction's).
PromptTemplate create_template(platform::pg::Connection& conn, const platform::Uuid& user_id,
                               const CreateTemplateRequest& request);

// Sets each given member of the caller's template (the lists stored as JSON arrays); members
// not given, or given as null, keep their value. Throws AppError: not found "not found";
// database.
PromptTemplate update_template(platform::pg::Pool& pool, const platform::Uuid& template_id,
                               const platform::Uuid& user_id,
                               const models::orchestration::UpdateTemplateRequest& request);

// Deletes the caller's template. Throws AppError: not found "not found"; database.
void delete_template(platform::pg::Pool& pool, const platform::Uuid& template_id,
                     const platform::Uuid& user_id);

// The text with every placeholder {{name.field}} (name: one or more characters other than a line
// feed, the shortest that fits; field: word characters) whose name the map holds, as an object
// with that member, replaced by the member's text: "" for null, true/false, a number's JSON
// text, a string as it is, an array or object as compact JSON. Any other placeholder stays.
std::string resolve_prompt(std::string_view text, const models::orchestration::NamedInputs& inputs);

}  // namespace zarvo_backend::services::template_service
