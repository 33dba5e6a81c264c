/*
 * Lists a user's prompt templates and inserts new ones, one SQL statement per call. Both functions
 * build their result through PromptTemplate::from_row over the same column list, and both turn a
 * database failure into an AppError.
 */
#include "services/template_service.hpp"

#include <boost/json/serialize.hpp>

#include "error.hpp"

namespace zarvo_backend::services::template_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Shared by the SELECT and the RETURNING clause, so from_row meets the same columns in the same
// order on both paths.
constexpr std::string_view kColumns =
    "template_id, user_id, name, description, prompt_text, input_entity_type_ids, output_entity_type_id, "
    "output_field_mappings, created_at, updated_at";

}  // namespace

std::vector<PromptTemplate> list_templates(pg::Pool& pool, const Uuid& user_id) {
  try {
    std::vector<PromptTemplate> out;
    for (auto row : pool.exec(
             "SELECT " + std::string(kColumns) + " FROM prompt_templates WHERE user_id = $1 ORDER BY name",
             {pg::uuid(user_id)}))
      out.push_back(PromptTemplate::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The id and the two times are not in the insert list; they come back through RETURNING, which
// spares a second read. The input type ids and field mappings pass through the models' stored_
// helpers before they are serialized to jsonb. A single VALUES row returns exactly one row, hence
// one().
PromptTemplate create_template(pg::Pool& pool, const Uuid& user_id, const CreateTemplateRequest& request) {
  namespace models = zarvo_backend::models::orchestration;
  try {
    return PromptTemplate::from_row(
        pool.exec("INSERT INTO prompt_templates (user_id, name, description, prompt_text, "
                  "input_entity_type_ids, "
                  "output_entity_type_id, output_field_mappings) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                  "RETURNING " +
                      std::string(kColumns),
                  {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                   pg::text(request.prompt_text),
                   pg::jsonb(boost::json::serialize(
                       models::stored_input_entity_type_ids(request.input_entity_type_ids))),
                   pg::uuid(request.output_entity_type_id),
                   pg::jsonb(boost::json::serialize(
                       models::stored_output_field_mappings(request.output_field_mappings)))})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::template_service
