/*
 * Runs the SQL for the saved_views table and turns its rows into SavedView objects through
 * from_row. A write that makes a view the default takes the context's key, clears the old default
 * and then inserts or updates, all in one transaction; the order matters, because the clear must
 * see what the previous holder of the key committed. Database errors caught here are rethrown as
 * AppError::database.
 */
#include "services/rows/saved_view_service.hpp"

#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "services/owned_rows.hpp"

namespace zarvo_backend::services::saved_view_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Every read and every RETURNING clause names these columns, in this order.
constexpr std::string_view kColumns =
    "view_id, user_id, context_key, name, config, is_default, created_at, updated_at";

// Both pieces go into the statement as SQL text, so callers pass literals and send values as
// parameters. `before` has to end with a space, and `after` has to begin with one unless it is
// empty.
std::string with_columns(std::string_view before, std::string_view after) {
  std::string sql(before);
  sql += kColumns;
  sql += after;
  return sql;
}

}  // namespace

std::vector<SavedView> list_saved_views(pg::Pool& pool, const Uuid& user_id, const std::string& context_key) {
  try {
    // In PostgreSQL false sorts below true, so DESC puts the default view ahead of the plain ones.
    auto result = pool.exec(with_columns("SELECT ",
                                         " FROM saved_views WHERE user_id = $1 AND context_key = $2 "
                                         "ORDER BY is_default DESC, name"),
                            {pg::uuid(user_id), pg::text(context_key)});
    std::vector<SavedView> out;
    out.reserve(static_cast<std::size_t>(result.size()));
    for (auto row : result) out.push_back(SavedView::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

// Inside a transaction that makes a view the default: holds the context's key until the commit,
// so that two such writes of one context take turns (the second waits for the key off its
// connection and runs again) and the later one clears the earlier's view.
void lock_context(pg::Transaction& tx, const Uuid& user_id, const std::string& context_key) {
  // The key joins user and context, so writes for another user or another context do not wait
  // here.
  tx.hold_key("saved_views:" + user_id.str() + ":" + context_key);
}

// On a pool the UPDATE commits by itself; on a transaction it is undone if that rolls back.
// Matching only is_default = true leaves the updated_at of plain views alone and keeps them out of
// the count.
template <class Db>
std::int64_t clear_default_on(Db& db, const Uuid& user_id, const std::string& context_key) {
  return db
      .exec(
          "UPDATE saved_views SET is_default = false, updated_at = now() WHERE user_id = $1 AND "
          "context_key = $2 AND is_default = true",
          {pg::uuid(user_id), pg::text(context_key)})
      .rows_affected();
}

}  // namespace

// Takes no context key: this single UPDATE only removes flags, so it cannot produce a second
// default.
std::int64_t clear_default(pg::Pool& pool, const Uuid& user_id, const std::string& context_key) {
  try {
    return clear_default_on(pool, user_id, context_key);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

SavedView create_saved_view(pg::Transaction& tx, const Uuid& user_id, const CreateSavedViewRequest& request) {
  const bool is_default = request.is_default.value_or(false);
  try {
    if (is_default) {
      // Without the key, two simultaneous creates could each run the clear before the other's
      // insert was committed, and neither would see the other's new default.
      lock_context(tx, user_id, request.context_key);
      clear_default_on(tx, user_id, request.context_key);
    }
    return SavedView::from_row(
        tx.exec(with_columns("INSERT INTO saved_views (user_id, context_key, name, config, is_default) "
                             "VALUES ($1, $2, $3, $4, $5) RETURNING ",
                             ""),
                {pg::uuid(user_id), pg::text(request.context_key), pg::text(request.name),
                 pg::jsonb(boost::json::serialize(request.config)), pg::boolean(is_default)})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

SavedView create_saved_view(pg::Pool& pool, const Uuid& user_id, const CreateSavedViewRequest& request) {
  try {
    auto tx = pool.begin();
    // The inner call converts its own database errors, so the catch below serves begin and commit.
    auto view = create_saved_view(tx, user_id, request);
    tx.commit();
    return view;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

SavedView update_saved_view(pg::Pool& pool, const Uuid& view_id, const Uuid& user_id,
                            const UpdateSavedViewRequest& request) {
  std::optional<std::string> config;
  // A JSON null counts as no config: the parameter stays empty and COALESCE keeps the stored
  // value.
  if (request.config && !request.config->is_null()) config = boost::json::serialize(*request.config);
  try {
    auto tx = pool.begin();
    if (request.is_default.value_or(false)) {
      // A view's context never changes; the context's lock comes before any row lock of the view.
      auto context = tx.exec("SELECT context_key FROM saved_views WHERE view_id = $1 AND user_id = $2",
                             {pg::uuid(view_id), pg::uuid(user_id)})
                         .maybe_one();
      // Leaves before the key is taken or any default is cleared.
      if (!context) throw AppError::not_found("not found");
      lock_context(tx, user_id, context->get<std::string>(0));
      clear_default_on(tx, user_id, context->get<std::string>(0));
    }
    // An is_default of false is not NULL, so COALESCE stores it, while an absent one keeps the
    // flag. If the view is already the default and true is sent, the clear above resets it and
    // this statement sets it again.
    auto row =
        tx.exec(with_columns("UPDATE saved_views SET name = COALESCE($3, name), config = COALESCE($4, "
                             "config), is_default = COALESCE($5, is_default), updated_at = now() WHERE "
                             "view_id = $1 AND user_id = $2 RETURNING ",
                             ""),
                {pg::uuid(view_id), pg::uuid(user_id), pg::text(request.name), pg::jsonb(config),
                 pg::boolean(request.is_default)})
            .maybe_one();
    // Throwing before the commit also undoes the clear, for instance when the view was deleted
    // after its context was read.
    if (!row) throw AppError::not_found("not found");
    auto view = SavedView::from_row(*row);
    tx.commit();
    return view;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

SavedView get_saved_view(pg::Pool& pool, const Uuid& view_id, const Uuid& user_id) {
  // The statement expects the view id as $1 and the user id as $2; both are Uuid, so the compiler
  // would not notice a swap.
  return SavedView::from_row(
      owned_rows::one(pool, with_columns("SELECT ", " FROM saved_views WHERE view_id = $1 AND user_id = $2"),
                      view_id, user_id));
}

void delete_saved_view(pg::Pool& pool, const Uuid& view_id, const Uuid& user_id) {
  owned_rows::remove(pool, "DELETE FROM saved_views WHERE view_id = $1 AND user_id = $2", view_id, user_id);
}

}  // namespace zarvo_backend::services::saved_view_service
