/*
 * Lists, reads, creates, updates and deletes a user's file templates, each with a single SQL
 * statement. The user id is part of each WHERE clause, so another user's template looks the same
 * as a missing one. Database failures become AppErrors inside the try blocks, while the not-found
 * checks come after them.
 */
#include "services/templates/file_template_service.hpp"

#include <string>

#include "error.hpp"

namespace zarvo_backend::services::file_template_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Shared by the SELECT and RETURNING clauses, so from_row receives the same columns from each
// statement.
constexpr std::string_view kFileTemplateColumns =
    "template_id, user_id, name, description, body, file_extension, created_at, updated_at";

}  // namespace

// Names may repeat, and the query sets no order among templates of equal name.
std::vector<FileTemplate> list_file_templates(pg::Pool& pool, const Uuid& user_id) {
  try {
    std::vector<FileTemplate> out;
    for (auto row : pool.exec("SELECT " + std::string(kFileTemplateColumns) +
                                  " FROM file_templates WHERE user_id = $1 ORDER BY name",
                              {pg::uuid(user_id)}))
      out.push_back(FileTemplate::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

FileTemplate get_file_template(pg::Pool& pool, const Uuid& user_id, const Uuid& template_id) {
  pg::Result found;
  try {
    found = pool.exec("SELECT " + std::string(kFileTemplateColumns) +
                          " FROM file_templates WHERE template_id = $1 AND user_id = $2",
                      {pg::uuid(template_id), pg::uuid(user_id)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // An empty result is no database error, so it needs this check before found[0] is read.
  if (found.empty()) throw AppError::not_found("not found");
  return FileTemplate::from_row(found[0]);
}

FileTemplate create_file_template(pg::Pool& pool, const Uuid& user_id,
                                  const CreateFileTemplateRequest& request) {
  try {
    return FileTemplate::from_row(
        pool.exec("INSERT INTO file_templates (user_id, name, description, body, file_extension) "
                  "VALUES ($1, $2, $3, $4, $5) RETURNING " +
                      std::string(kFileTemplateColumns),
                  {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                   pg::text(request.body), pg::text(request.file_extension)})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Ownership check and write are one statement, with no gap between them. An absent member arrives
// as NULL, and COALESCE then keeps the stored value: with description "a" stored, an absent one
// leaves "a" and an empty text replaces it. For the same reason this call cannot set a member back
// to NULL.
FileTemplate update_file_template(pg::Pool& pool, const Uuid& user_id, const Uuid& template_id,
                                  const UpdateFileTemplateRequest& request) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(
                  "UPDATE file_templates SET name = COALESCE($3, name), "
                  "description = COALESCE($4, description), body = COALESCE($5, body), "
                  "file_extension = COALESCE($6, file_extension) "
                  "WHERE template_id = $1 AND user_id = $2 RETURNING " +
                      std::string(kFileTemplateColumns),
                  {pg::uuid(template_id), pg::uuid(user_id), pg::text(request.name),
                   pg::text(request.description), pg::text(request.body), pg::text(request.file_extension)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // No returned row means that no template matched both the id and the user, so nothing was
  // changed.
  if (!row) throw AppError::not_found("not found");
  return FileTemplate::from_row(*row);
}

void delete_file_template(pg::Pool& pool, const Uuid& user_id, const Uuid& template_id) {
  std::int64_t deleted = 0;
  try {
    deleted = pool.exec("DELETE FROM file_templates WHERE template_id = $1 AND user_id = $2",
                        {pg::uuid(template_id), pg::uuid(user_id)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The row count tells a real deletion from a miss, so deleting the same template a second time
  // answers not found.
  if (deleted == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::file_template_service
