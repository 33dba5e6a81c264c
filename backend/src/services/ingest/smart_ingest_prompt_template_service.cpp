/*
 * Stores prompt templates in smart_ingest_prompt_templates and turns a pg::Error into an AppError.
 * Plain reads, edits and deletes are single statements on the pool. Creating a default and
 * choosing one open a transaction instead: take the key, clear the old default, write the new one,
 * commit. That order matters, because the index allows one default row at a time. Blank texts are
 * refused before the database is touched.
 */
#include "services/ingest/smart_ingest_prompt_template_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::smart_ingest_prompt_template_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Shared by the reads and by the RETURNING of create, so template_from_row gets the same columns
// in the same order from either.
constexpr std::string_view kTemplateColumns = "id, name, content, is_default, created_at, updated_at";
constexpr std::string_view kNameConstraint = "smart_ingest_prompt_templates_name_key";

// Every change of the default holds this key first, so two at once run one after the other (the
// second waits for it off its connection and runs again) and both succeed (the later one wins)
// instead of one failing on the index.
constexpr std::string_view kDefaultChoiceKey = "smart_ingest_prompt_templates.is_default";

// Call this inside the transaction before its first write to is_default; taken later, two changes
// could already have met on the index.
void lock_default_choice(pg::Transaction& tx) {
  tx.hold_key(std::string(kDefaultChoiceKey));
}

// Only a trimmed copy is examined. A name such as "  a " passes and is stored with its spaces.
bool blank(const std::string& text) {
  return platform::text::trim(platform::text::from_utf8_lossy(text)).empty();
}

// An absent text passes, which lets update leave a column alone; the plain strings of create
// become filled optionals and are checked.
void check_texts(const std::optional<std::string>& name, const std::optional<std::string>& content) {
  if (name && blank(*name)) throw AppError::bad_request("template name cannot be blank");
  if (content && blank(*content)) throw AppError::bad_request("template content cannot be blank");
}

}  // namespace

SmartIngestPromptTemplate get(pg::Pool& pool, const Uuid& id) {
  try {
    const auto rows = pool.exec(
        "SELECT " + std::string(kTemplateColumns) + " FROM smart_ingest_prompt_templates WHERE id = $1",
        {pg::uuid(id)});
    // The handler below takes pg::Error only, so this not_found reaches the caller as it is.
    if (rows.empty()) throw AppError::not_found("not found");
    return models::smart_ingest::template_from_row(rows[0]);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::optional<SmartIngestPromptTemplate> get_default(pg::Pool& pool) {
  try {
    const auto rows = pool.exec("SELECT " + std::string(kTemplateColumns) +
                                " FROM smart_ingest_prompt_templates WHERE is_default = true LIMIT 1");
    // Having no default is an ordinary answer here, unlike the missing row in get.
    if (rows.empty()) return std::nullopt;
    return models::smart_ingest::template_from_row(rows[0]);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::vector<SmartIngestPromptTemplate> list(pg::Pool& pool) {
  try {
    std::vector<SmartIngestPromptTemplate> out;
    // PostgreSQL sorts false before true, so DESC on is_default brings the default to the top.
    for (const auto& row :
         pool.exec("SELECT " + std::string(kTemplateColumns) +
                   " FROM smart_ingest_prompt_templates ORDER BY is_default DESC, name ASC"))
      out.push_back(models::smart_ingest::template_from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string("smart_ingest_prompt_templates list failed: ") + e.what());
  }
}

SmartIngestPromptTemplate create(pg::Pool& pool, const CreatePromptTemplateRequest& request) {
  check_texts(request.name, request.content);
  try {
    auto tx = pool.begin();
    // An ordinary template skips the key, so creating one is not held up by a change of the
    // default.
    if (request.is_default) {
      lock_default_choice(tx);
      // The old default goes before the insert: the unique index is checked as the new row is
      // written, and two true rows would fail there.
      tx.exec("UPDATE smart_ingest_prompt_templates SET is_default = false WHERE is_default = true");
    }
    const auto row =
        tx.exec(
              "INSERT INTO smart_ingest_prompt_templates (name, content, is_default) "
              "VALUES ($1, $2, $3) RETURNING " +
                  std::string(kTemplateColumns),
              {pg::text(request.name), pg::text(request.content), pg::boolean(request.is_default)})
            .one();
    // The row is converted before the commit, so a failure in the conversion leaves the insert
    // uncommitted.
    auto created = models::smart_ingest::template_from_row(row);
    tx.commit();
    return created;
  } catch (const pg::Error& e) {
    // The constraint decides on duplicates, with no SELECT beforehand, so of two simultaneous
    // creates with one name the later is refused with this text.
    if (e.details().constraint == kNameConstraint)
      throw AppError::bad_request("a template named \"" + request.name + "\" already exists");
    throw AppError::database(e);
  }
}

void update(pg::Pool& pool, const Uuid& id, const UpdatePromptTemplateRequest& request) {
  check_texts(request.name, request.content);
  try {
    // An absent value arrives as null and COALESCE falls back to the stored one: given only a
    // content, $2 is null and the name stays.
    pool.exec(
        "UPDATE smart_ingest_prompt_templates SET name = COALESCE($2, name), content = COALESCE($3, "
        "content), "
        "updated_at = now() WHERE id = $1",
        {pg::uuid(id), pg::text(request.name), pg::text(request.content)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void set_default(pg::Pool& pool, const Uuid& id) {
  try {
    auto tx = pool.begin();
    // A busy key goes back to the caller with the connection, which runs this again once the key
    // is free (the router, for the route).
    lock_default_choice(tx);
    // The row stays locked until the commit, so a delete meanwhile cannot leave no default.
    const bool exists =
        !tx.exec("SELECT 1 FROM smart_ingest_prompt_templates WHERE id = $1 FOR UPDATE", {pg::uuid(id)})
             .empty();
    // Thrown before the old default is cleared, so an unknown id leaves the present choice
    // standing.
    if (!exists) throw AppError::not_found("not found");
    // This also clears the chosen row when it already is the default; the next statement sets it
    // again, and only its updated_at differs afterwards.
    tx.exec("UPDATE smart_ingest_prompt_templates SET is_default = false WHERE is_default = true");
    tx.exec("UPDATE smart_ingest_prompt_templates SET is_default = true, updated_at = now() WHERE id = $1",
            {pg::uuid(id)});
    tx.commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void remove(pg::Pool& pool, const Uuid& id) {
  std::int64_t deleted = 0;
  try {
    // The count of deleted rows tells whether the template existed, so no separate lookup can go
    // out of date before the delete.
    deleted =
        pool.exec("DELETE FROM smart_ingest_prompt_templates WHERE id = $1", {pg::uuid(id)}).rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (deleted == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::smart_ingest_prompt_template_service
