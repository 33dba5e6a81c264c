#pragma once
// The path tests that confine the agent's file access to the folders the user allowed; the
// tests themselves live in platform/path_scope, shared with the services and endpoints.

#include "platform/path_scope.hpp"

namespace zarvo_backend::agent::fs_access {

using platform::path_scope::git_folder_refusal;
using platform::path_scope::in_git_folder;
using platform::path_scope::is_path_ancestor_or_equal;
using platform::path_scope::path_in_scope;
using platform::path_scope::path_under_any_root;
using platform::path_scope::recovery_dir_for_write;
using platform::path_scope::resolve_write_target;
using platform::path_scope::ResolvedWriteTarget;

}  // namespace zarvo_backend::agent::fs_access
