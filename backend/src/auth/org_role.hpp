#pragma once
// The organisation role of a request.

#include <optional>
#include <string_view>

namespace zarvo_backend::auth {

enum class OrgRole { Viewer, Editor, Admin };

// Lower-cases the text and knows "viewer", "editor", "admin" and "owner" (admin).
std::optional<OrgRole> org_role_from_str(std::string_view text);
std::string_view org_role_name(OrgRole role);

}  // namespace zarvo_backend::auth
