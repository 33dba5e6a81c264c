/*
 * Stores, lists, changes and removes links between a user's scopes and a bound object, with one
 * set of statements serving both families. The family's table and column names are joined into the
 * SQL text, while ids and the scope kind travel as numbered parameters. Creating checks the bound
 * object, then the scope, and only then inserts; updating repeats just the first check. Lookups,
 * updates and deletes match on the user id as well, so another user's row is reported exactly like
 * a missing one.
 */
#include "services/agent_config/scope_binding_service.hpp"

#include <algorithm>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::scope_binding_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using platform::Uuid;

namespace {

// The family's names are constants of this program, never input.
std::string returning(const Family& family) {
  // The bound column comes back under its own name, not as the bound_id alias list_bindings uses,
  // so binding_of needs the same family to find it.
  return " RETURNING binding_id, user_id, scope_kind, scope_id, " + std::string(family.bound_column) +
         ", created_at";
}

// Fills Binding by position: the order here must follow the struct's fields. Several of them are
// Uuid, so a swap would still compile.
Binding binding_of(const pg::Row& row, const Family& family) {
  return {row.get<Uuid>("binding_id"),        row.get<Uuid>("user_id"),
          row.get<std::string>("scope_kind"), row.get<Uuid>("scope_id"),
          row.get<Uuid>(family.bound_column), row.get<platform::json::Timestamp>("created_at")};
}

}  // namespace

bool is_scope_kind(std::string_view kind) {
  return kind == "entity_type" || kind == "group";
}

void validate_bound_ownership(pg::Pool& pool, const Family& family, const Uuid& bound_id,
                              const Uuid& user_id) {
  const std::string column(family.bound_column);
  auto found = with_database_errors([&] {
    // The lambda only answers whether a row matched; the not found error is raised outside it,
    // apart from database failures.
    return !pool.exec("SELECT " + column + " FROM " + std::string(family.bound_table) + " WHERE " + column +
                          " = $1 AND user_id = $2",
                      {pg::uuid(bound_id), pg::uuid(user_id)})
                .empty();
  });
  if (!found) throw AppError::not_found("not found");
}

void validate_scope_ownership(pg::Pool& pool, const Uuid& user_id, std::string_view scope_kind,
                              const Uuid& scope_id) {
  // The kind picks one of two fixed statements and never enters the SQL text. Any text but
  // "entity_type" is looked up among the groups.
  const char* sql =
      scope_kind == "entity_type"
          ? "SELECT entity_type_id FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2"
          : "SELECT group_id FROM entity_groups WHERE group_id = $1 AND user_id = $2";
  auto found = with_database_errors([&] {
    return !pool.exec(sql, {pg::uuid(scope_id), pg::uuid(user_id)}).empty();
  });
  if (!found)
    throw AppError::bad_request("scope " + std::string(scope_kind) + " " + scope_id.str() + " not found");
}

std::vector<BindingView> list_bindings(pg::Pool& pool, const Family& family, const Uuid& user_id,
                                       const std::optional<std::string>& scope_kind) {
  const std::string column(family.bound_column);
  const std::string from = " FROM " + std::string(family.table) + " b JOIN " +
                           std::string(family.bound_table) + " o ON o." + column + " = b." + column;
  // The aliases are the same for both families and both scope kinds, so one loop can read all the
  // rows.
  const std::string select = "SELECT b.binding_id, b.scope_kind, b.scope_id, s.name AS scope_name, b." +
                             column + " AS bound_id, o.name AS bound_name, b.created_at";
  // Scope names live in a different table per kind, hence two statements. Both always run: a null
  // $2 lets both return rows, while "group" makes this one return none. The cast gives PostgreSQL
  // a type for $2, which IS NULL alone does not.
  const std::string types =
      select + from +
      " JOIN custom_entity_types s ON s.entity_type_id = b.scope_id WHERE b.user_id = $1 AND "
      "b.scope_kind = 'entity_type' AND ($2::text IS NULL OR $2 = 'entity_type')";
  const std::string groups = select + from +
                             " JOIN entity_groups s ON s.group_id = b.scope_id WHERE b.user_id = $1 AND "
                             "b.scope_kind = 'group' AND ($2::text IS NULL OR $2 = 'group')";
  std::vector<BindingView> out;
  with_database_errors([&] {
    for (const auto* sql : {&types, &groups})
      for (const auto& row : pool.exec(*sql, {pg::uuid(user_id), pg::text(scope_kind)}))
        out.push_back({row.get<Uuid>("binding_id"), row.get<std::string>("scope_kind"),
                       row.get<Uuid>("scope_id"), row.get<std::string>("scope_name"),
                       row.get<Uuid>("bound_id"), row.get<std::string>("bound_name"),
                       row.get<platform::json::Timestamp>("created_at")});
  });
  // std::string compares as unsigned bytes: "Zebra" before "apple".
  std::stable_sort(out.begin(), out.end(), [](const BindingView& a, const BindingView& b) {
    // "entity_type" sorts before "group", which keeps each kind together before names are
    // compared.
    if (a.scope_kind != b.scope_kind) return a.scope_kind < b.scope_kind;
    return a.scope_name < b.scope_name;
  });
  return out;
}

Binding create_binding(pg::Pool& pool, const Family& family, const Uuid& user_id, std::string_view scope_kind,
                       const Uuid& scope_id, const Uuid& bound_id) {
  // Checked first, so when both the bound object and the scope are missing the caller gets not
  // found, not bad request.
  validate_bound_ownership(pool, family, bound_id, user_id);
  validate_scope_ownership(pool, user_id, scope_kind, scope_id);
  try {
    return binding_of(
        pool.exec("INSERT INTO " + std::string(family.table) + " (user_id, scope_kind, scope_id, " +
                      std::string(family.bound_column) + ") VALUES ($1, $2, $3, $4)" + returning(family),
                  {pg::uuid(user_id), pg::text(scope_kind), pg::uuid(scope_id), pg::uuid(bound_id)})
            .one(),
        family);
  } catch (const pg::Error& e) {
    // 23505 is PostgreSQL's unique violation, the reason this insert catches pg::Error itself.
    // Letting the insert detect the duplicate needs no lookup beforehand; other errors stay
    // database errors.
    if (e.sqlstate() == "23505") throw AppError::conflict(std::string(family.conflict));
    throw AppError::database(e);
  }
}

Binding update_binding(pg::Pool& pool, const Family& family, const Uuid& user_id, const Uuid& binding_id,
                       const Uuid& bound_id) {
  // The UPDATE tests only who owns the binding, so without this check it could point at another
  // user's object.
  validate_bound_ownership(pool, family, bound_id, user_id);
  auto row = with_database_errors([&] {
    return pool
        .exec("UPDATE " + std::string(family.table) + " SET " + std::string(family.bound_column) +
                  " = $1 WHERE binding_id = $2 AND user_id = $3" + returning(family),
              {pg::uuid(bound_id), pg::uuid(binding_id), pg::uuid(user_id)})
        .maybe_one();
  });
  // RETURNING yields no row when the id and user match nothing.
  if (!row) throw AppError::not_found("not found");
  return binding_of(*row, family);
}

void delete_binding(pg::Pool& pool, const Family& family, const Uuid& user_id, const Uuid& binding_id) {
  auto deleted = with_database_errors([&] {
    return pool
        .exec("DELETE FROM " + std::string(family.table) + " WHERE binding_id = $1 AND user_id = $2",
              {pg::uuid(binding_id), pg::uuid(user_id)})
        .rows_affected();
  });
  // Deleting the same binding twice therefore fails the second time.
  if (deleted == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::scope_binding_service
