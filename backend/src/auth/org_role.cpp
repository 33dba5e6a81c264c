/*
 * Converts organisation roles from and to text; "owner" reads as Admin, which is written back as
 * "admin".
 */
#include "auth/org_role.hpp"

#include <string>

namespace zarvo_backend::auth {

std::optional<OrgRole> org_role_from_str(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  // Folds ASCII letters only, whatever the locale; blanks stay, so "admin " gives no role.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "viewer") return OrgRole::Viewer;
  if (lower == "editor") return OrgRole::Editor;
  if (lower == "admin" || lower == "owner") return OrgRole::Admin;
  return std::nullopt;
}

std::string_view org_role_name(OrgRole role) {
  switch (role) {
    case OrgRole::Viewer: return "viewer";
    case OrgRole::Editor: return "editor";
    case OrgRole::Admin: return "admin";
  }
  // Reached only by a value outside the enumerators.
  return "editor";
}

}  // namespace zarvo_backend::auth
