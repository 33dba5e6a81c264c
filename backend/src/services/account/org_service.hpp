#pragma once
// Organisations and their member lists: the rows of `organizations` and `org_members`.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::org_service {

struct Organization {
  platform::Uuid org_id;
  std::string slug;
  std::string name;
  std::string deployment;
  std::optional<std::string> database_name;
  std::optional<std::string> database_host;
  std::optional<std::string> keycloak_realm;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(Organization, (),
                      (org_id, slug, name, deployment, database_name, database_host, keycloak_realm,
                       created_at, updated_at))
ZARVO_JSON_RECORD(Organization)

struct OrgMember {
  platform::Uuid id;
  platform::Uuid org_id;
  std::optional<platform::Uuid> user_id;
  std::string email;
  std::string role;
  std::optional<platform::Uuid> invited_by;
  platform::json::Timestamp invited_at;
  std::optional<platform::json::Timestamp> accepted_at;
};
BOOST_DESCRIBE_STRUCT(OrgMember, (), (id, org_id, user_id, email, role, invited_by, invited_at, accepted_at))
ZARVO_JSON_RECORD(OrgMember)

inline constexpr const char* kMemberEmailConstraint = "org_members_org_id_email_key";

// Every organisation, newest `created_at` first.
std::vector<Organization> list_orgs(platform::pg::Pool& pool);
// The newest organisation that lists `user_id` among its members (by the member row's
// linked account), or none.
std::optional<Organization> member_org(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Whether any organisation exists.
bool any_org(platform::pg::Pool& pool);
// Sets the name and realm that are given, and `updated_at` in every case; none when no
// row has that id.
std::optional<Organization> update_org(platform::pg::Pool& pool, const platform::Uuid& org_id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& keycloak_realm);
// Members in invitation order.
std::vector<OrgMember> list_members(platform::pg::Pool& pool, const platform::Uuid& org_id);
// Throws AppError Conflict when the address is already invited to the organisation,
// and the database error otherwise.
OrgMember invite_member(platform::pg::Pool& pool, const platform::Uuid& org_id, const std::string& email,
                        const std::string& role, const platform::Uuid& invited_by);
// None when no member row has both ids.
std::optional<OrgMember> update_member_role(platform::pg::Pool& pool, const platform::Uuid& member_id,
                                            const platform::Uuid& org_id, const std::string& role);
// Rows deleted: 0 or 1.
std::int64_t remove_member(platform::pg::Pool& pool, const platform::Uuid& member_id,
                           const platform::Uuid& org_id);

}  // namespace zarvo_backend::services::org_service
