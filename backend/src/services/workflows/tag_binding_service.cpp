/*
 * Keeps a user's tag bindings and ignored tags in the database, one statement per change. Tags
 * given as text are normalised before they reach a statement, and a workflow is checked for owner
 * and mode before a binding is pointed at it. The statements filter by user id, so another user's
 * row looks the same as a missing one. Database errors are turned into AppError, and a change that
 * touches no row becomes a not found.
 */
#include "services/workflows/tag_binding_service.hpp"

#include <string>
#include <variant>

#include "error.hpp"

namespace zarvo_backend::services::tag_binding_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// PostgreSQL's SQLSTATE for a broken unique constraint; create_binding uses it to tell a taken tag
// from other database failures.
constexpr const char* kUniqueViolation = "23505";

// Runs the callable and turns a pg::Error into an AppError; other exceptions pass unchanged.
// Reading rows belongs inside the callable too, so that errors met while iterating are turned as
// well.
template <class F>
auto on_database(F&& run) {
  try {
    return run();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Gives the form in which tags are stored and compared. Adding and removing must both go through
// it, or a removal could miss the row an addition made.
std::string normalized_or_refused(std::string_view text) {
  auto tag = m::normalize_tag(text);
  if (auto* refusal = std::get_if<m::TagRefusal>(&tag)) throw AppError::bad_request(refusal->message);
  return std::get<std::string>(std::move(tag));
}

}  // namespace

void verify_tag_triggered_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  const auto row = on_database([&] {
    return pool
        .exec("SELECT execution_mode FROM unified_workflows WHERE workflow_id = $1 AND user_id = $2",
              {pg::uuid(workflow_id), pg::uuid(user_id)})
        .maybe_one();
  });
  // Another user's workflow fails the user_id condition and gets the same answer as an unknown id.
  if (!row) throw AppError::bad_request("Workflow " + workflow_id.str() + " not found");
  const auto mode = row->get<std::string>(0);
  if (mode != "tag_triggered")
    throw AppError::bad_request(
        "Workflow " + workflow_id.str() + " has execution_mode '" + mode +
        "'; only 'tag_triggered' workflows can be bound to a tag. Create the workflow "
        "with the \"Triggered by tag\" mode.");
}

m::TagBindingListResponse list_bindings(pg::Pool& pool, const Uuid& user_id) {
  m::TagBindingListResponse out;
  on_database([&] {
    // The inner join leaves out a binding whose workflow row does not exist.
    for (auto row :
         pool.exec("SELECT b.binding_id, b.user_id, b.tag, b.workflow_id, w.name AS workflow_name, "
                   "w.execution_mode AS workflow_execution_mode, b.created_at, b.updated_at "
                   "FROM tag_workflow_bindings b JOIN unified_workflows w ON w.workflow_id = b.workflow_id "
                   "WHERE b.user_id = $1 AND b.deleted_at IS NULL ORDER BY b.tag ASC",
                   {pg::uuid(user_id)}))
      out.data.push_back(m::TagBindingWithWorkflow::from_row(row));
    return 0;
  });
  return out;
}

m::TagBinding create_binding(pg::Pool& pool, const Uuid& user_id, const m::CreateTagBindingRequest& request) {
  const std::string tag = normalized_or_refused(request.tag);
  verify_tag_triggered_workflow(pool, request.workflow_id, user_id);
  // Not wrapped in on_database, because the SQLSTATE has to be seen before the error is turned
  // into an AppError.
  try {
    return m::TagBinding::from_row(
        pool.exec(std::string(
                      "INSERT INTO tag_workflow_bindings (user_id, tag, workflow_id) VALUES ($1, $2, $3) "
                      "RETURNING ") +
                      m::kTagBindingColumns,
                  {pg::uuid(user_id), pg::text(tag), pg::uuid(request.workflow_id)})
            .one());
  } catch (const pg::Error& e) {
    // There is no lookup beforehand: the unique index decides, so of two simultaneous requests for
    // one tag only one can succeed and the other ends here.
    if (e.sqlstate() == kUniqueViolation)
      throw AppError::conflict("Tag #" + tag +
                               " is already bound. Update or delete the existing binding first.");
    throw AppError::database(e);
  }
}

m::TagBinding update_binding(pg::Pool& pool, const Uuid& user_id, const Uuid& binding_id,
                             const m::UpdateTagBindingRequest& request) {
  // Checked before the binding itself, so an unsuitable workflow gives a bad request even when the
  // binding does not exist.
  verify_tag_triggered_workflow(pool, request.workflow_id, user_id);
  const auto row = on_database([&] {
    return pool
        .exec(std::string("UPDATE tag_workflow_bindings SET workflow_id = $3, updated_at = now() "
                          "WHERE binding_id = $1 AND user_id = $2 AND deleted_at IS NULL RETURNING ") +
                  m::kTagBindingColumns,
              {pg::uuid(binding_id), pg::uuid(user_id), pg::uuid(request.workflow_id)})
        .maybe_one();
  });
  // No row came back: the binding is unknown, already deleted or another user's.
  if (!row) throw AppError::not_found("not found");
  return m::TagBinding::from_row(*row);
}

void delete_binding(pg::Pool& pool, const Uuid& user_id, const Uuid& binding_id) {
  // The deleted_at condition makes a second deletion match nothing, so it ends as not found and
  // the first deletion time is kept.
  const auto changed = on_database([&] {
    return pool
        .exec(
            "UPDATE tag_workflow_bindings SET deleted_at = now(), updated_at = now() "
            "WHERE binding_id = $1 AND user_id = $2 AND deleted_at IS NULL",
            {pg::uuid(binding_id), pg::uuid(user_id)})
        .rows_affected();
  });
  if (changed == 0) throw AppError::not_found("not found");
}

m::IgnoredTagListResponse list_ignored_tags(pg::Pool& pool, const Uuid& user_id) {
  m::IgnoredTagListResponse out;
  on_database([&] {
    for (auto row :
         pool.exec("SELECT user_id, tag, ignored_at FROM ignored_tags WHERE user_id = $1 ORDER BY tag ASC",
                   {pg::uuid(user_id)}))
      out.data.push_back(m::IgnoredTag::from_row(row));
    return 0;
  });
  return out;
}

m::IgnoredTag add_ignored_tag(pg::Pool& pool, const Uuid& user_id, const m::AddIgnoredTagRequest& request) {
  const std::string tag = normalized_or_refused(request.tag);
  return on_database([&] {
    // The update on conflict writes the tag its row already has. It is needed because DO NOTHING
    // would return no row for an ignored tag, and one() needs a row to read.
    return m::IgnoredTag::from_row(pool.exec("INSERT INTO ignored_tags (user_id, tag) VALUES ($1, $2) "
                                             "ON CONFLICT (user_id, tag) DO UPDATE SET tag = EXCLUDED.tag "
                                             "RETURNING user_id, tag, ignored_at",
                                             {pg::uuid(user_id), pg::text(tag)})
                                       .one());
  });
}

void remove_ignored_tag(pg::Pool& pool, const Uuid& user_id, std::string_view text) {
  const std::string tag = normalized_or_refused(text);
  // The row is really deleted here, unlike a binding's, so ignoring the tag again later inserts a
  // new one.
  const auto removed = on_database([&] {
    return pool
        .exec("DELETE FROM ignored_tags WHERE user_id = $1 AND tag = $2", {pg::uuid(user_id), pg::text(tag)})
        .rows_affected();
  });
  if (removed == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::tag_binding_service
