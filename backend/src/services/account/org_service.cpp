/*
 * Reads and writes organisations and their members with one SQL statement per operation, turning
 * result rows into structs through two shared mappers. Single-row lookups and updates return none
 * when nothing matches, leaving it to the caller to decide what that means. Member changes are
 * matched on both the member id and the organisation id. Database errors pass through unchanged,
 * except for the duplicate address on an invitation, which becomes a conflict.
 */
#include "services/account/org_service.hpp"

#include "error.hpp"
#include "platform/json_record.hpp"

namespace zarvo_backend::services::org_service {

ZARVO_JSON_RECORD_IMPL(Organization)
ZARVO_JSON_RECORD_IMPL(OrgMember)

namespace pg = platform::pg;

namespace {

// Columns are looked up by name, but the struct is filled by position, so this order must follow
// the declaration of `Organization`. Swapping `slug` and `name` would still compile, as both are
// strings.
Organization organization_from(const pg::Row& row) {
  return Organization{
      row.get<platform::Uuid>("org_id"),
      row.get<std::string>("slug"),
      row.get<std::string>("name"),
      row.get<std::string>("deployment"),
      row.get<std::optional<std::string>>("database_name"),
      row.get<std::optional<std::string>>("database_host"),
      row.get<std::optional<std::string>>("keycloak_realm"),
      row.get<pg::Timestamp>("created_at"),
      row.get<pg::Timestamp>("updated_at"),
  };
}

// Filled by position like `organization_from`. The columns read as optionals may be NULL: an
// invitation written by `invite_member` supplies neither `user_id` nor `accepted_at`.
OrgMember member_from(const pg::Row& row) {
  return OrgMember{
      row.get<platform::Uuid>("id"),
      row.get<platform::Uuid>("org_id"),
      row.get<std::optional<platform::Uuid>>("user_id"),
      row.get<std::string>("email"),
      row.get<std::string>("role"),
      row.get<std::optional<platform::Uuid>>("invited_by"),
      row.get<pg::Timestamp>("invited_at"),
      row.get<std::optional<pg::Timestamp>>("accepted_at"),
  };
}

}  // namespace

std::vector<Organization> list_orgs(pg::Pool& pool) {
  std::vector<Organization> out;
  // `org_id` breaks ties, so organisations created at the same moment keep a fixed order between
  // calls.
  for (auto row : pool.exec("SELECT * FROM organizations ORDER BY created_at DESC, org_id DESC"))
    out.push_back(organization_from(row));
  return out;
}

std::optional<Organization> member_org(pg::Pool& pool, const platform::Uuid& user_id) {
  // EXISTS tests membership without joining, so several member rows for one user do not multiply
  // the organisation. The ordering matches `list_orgs`, and LIMIT 1 leaves at most one row for
  // `maybe_one`.
  auto row =
      pool.exec(
              "SELECT o.* FROM organizations o "
              "WHERE EXISTS (SELECT 1 FROM org_members m WHERE m.org_id = o.org_id AND m.user_id = $1) "
              "ORDER BY o.created_at DESC, o.org_id DESC LIMIT 1",
              {pg::uuid(user_id)})
          .maybe_one();
  if (!row) return std::nullopt;
  return organization_from(*row);
}

bool any_org(pg::Pool& pool) {
  // SELECT EXISTS yields one row even for an empty table, so `one()` has a row to read.
  return pool.exec("SELECT EXISTS (SELECT 1 FROM organizations)").one().get<bool>(0);
}

std::optional<Organization> update_org(pg::Pool& pool, const platform::Uuid& org_id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& keycloak_realm) {
  // An absent argument is bound as NULL, and COALESCE then keeps the stored value. As a result
  // this call can replace a realm but cannot reset it to NULL.
  auto row = pool.exec(
                     "UPDATE organizations SET name = COALESCE($2, name), "
                     "keycloak_realm = COALESCE($3, keycloak_realm), updated_at = now() "
                     "WHERE org_id = $1 RETURNING *",
                     {pg::uuid(org_id), pg::text(name), pg::text(keycloak_realm)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return organization_from(*row);
}

std::vector<OrgMember> list_members(pg::Pool& pool, const platform::Uuid& org_id) {
  std::vector<OrgMember> out;
  // `id` settles the order of members invited at the same instant.
  for (auto row : pool.exec("SELECT * FROM org_members WHERE org_id = $1 ORDER BY invited_at ASC, id ASC",
                            {pg::uuid(org_id)}))
    out.push_back(member_from(row));
  return out;
}

OrgMember invite_member(pg::Pool& pool, const platform::Uuid& org_id, const std::string& email,
                        const std::string& role, const platform::Uuid& invited_by) {
  try {
    // RETURNING * brings back the columns the database fills in, such as the id and the invitation
    // time, without a second query.
    return member_from(pool.exec("INSERT INTO org_members (org_id, email, role, invited_by) "
                                 "VALUES ($1, $2, $3, $4) RETURNING *",
                                 {pg::uuid(org_id), pg::text(email), pg::text(role), pg::uuid(invited_by)})
                           .one());
  } catch (const pg::Error& e) {
    // The violated constraint is recognised by name, so the constant has to equal the name in the
    // schema. Any other failure, such as a different constraint, is rethrown as it came.
    if (e.details().constraint == kMemberEmailConstraint)
      throw error::AppError::conflict("This email is already a member of the organization");
    throw;
  }
}

std::optional<OrgMember> update_member_role(pg::Pool& pool, const platform::Uuid& member_id,
                                            const platform::Uuid& org_id, const std::string& role) {
  // With both ids in the condition, a member id belonging to another organisation changes nothing
  // and gives none.
  auto row = pool.exec("UPDATE org_members SET role = $3 WHERE id = $1 AND org_id = $2 RETURNING *",
                       {pg::uuid(member_id), pg::uuid(org_id), pg::text(role)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return member_from(*row);
}

std::int64_t remove_member(pg::Pool& pool, const platform::Uuid& member_id, const platform::Uuid& org_id) {
  // The count lets the caller tell a removed member from one that was not there.
  return pool
      .exec("DELETE FROM org_members WHERE id = $1 AND org_id = $2", {pg::uuid(member_id), pg::uuid(org_id)})
      .rows_affected();
}

}  // namespace zarvo_backend::services::org_service
