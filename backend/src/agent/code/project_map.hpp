#pragma once
// The project map of a project root: a text of its source and configuration files with
// their sizes and code outlines, cut to a size budget, kept in `.qelmar/folder_structure.md`
// and pointed out to the model by a synthetic tool call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_llm_core::types {
struct Message;
}

namespace zarvo_backend::agent::project_map {

inline constexpr std::size_t kMaxFiles = 200;
inline constexpr std::size_t kMaxDepth = 4;
inline constexpr std::uint64_t kMaxOutlinedSize = 524'287;
inline constexpr std::size_t kMapBudget = 8192;
inline constexpr const char* kTruncated = "\n... (truncated)\n";
inline constexpr std::int64_t kFreshSeconds = 3600;
inline constexpr const char* kToolName = "project_structure";
inline constexpr const char* kIdPrefix = "proj_map_";

// True for the 26 tool and dependency folder names ("node_modules", "target", ".git", ...)
// that neither the map nor the symbol catalogue enters; compared case-sensitively.
bool is_skipped_folder(std::string_view name);

// Builds the map of `root` and returns its text; writes nothing. Folders and files that
// cannot be read are left out; a missing root gives the header with no files. The walk stays
// inside the root: linked folders are not entered, and a linked file is listed only when
// its target lies inside the root.
std::string build_project_map(const std::filesystem::path& root);

// Keeps the map of the first of `roots` in its `.qelmar/folder_structure.md` (rebuilt when
// missing, older than an hour or dated in the future) and inserts the pair of a
// `project_structure` call pointing at it into the next call's context: `messages` with
// their iteration tags `iterations` (same length; the pair gets none), at index 1 when the
// context opens with a summary (`summary_tokens` above zero), else at 0. No roots, or a
// first root that does not exist: nothing is done. Throws std::runtime_error
// "Failed to create .qelmar: …" or "Failed to write folder_structure.md: …", leaving the
// context unchanged.
void inject_project_map(const std::vector<std::filesystem::path>& roots,
                        std::vector<zarvo_llm_core::types::Message>& messages,
                        std::vector<std::optional<std::uint32_t>>& iterations, std::uint64_t summary_tokens);

}  // namespace zarvo_backend::agent::project_map
