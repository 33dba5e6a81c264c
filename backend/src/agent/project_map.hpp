#pragma once
// The project map of a project root: a Markdown text of its folder tree with code
// outlines, cut to a size budget. Callers write it to `.qelmar/folder_structure.md`.

#include <filesystem>
#include <string>

namespace zarvo_backend::agent::project_map {

// Builds the map of `root` and returns its text; writes nothing. Throws
// std::runtime_error (its what() is the failure) when no map can be built.
std::string build_project_map(const std::filesystem::path& root);

}  // namespace zarvo_backend::agent::project_map
