#pragma once
// The project's experience library as the agent's context reads it: the experiences
// folder of a project root, the index of its notes (Markdown files with a front matter
// header under `errors` and `practices`) and the front matter readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_backend::services::experience_service {

struct ExperienceIndexEntry {
  std::string path;
  // "error", "practice" or whatever the note says; empty when missing.
  std::string kind;
  std::string title;
  std::vector<std::string> tags;
  std::optional<std::string> pattern;
  // 1 when missing or not a number.
  std::uint32_t frequency = 1;
  bool operator==(const ExperienceIndexEntry&) const = default;
};

// `.qelmar/experiences` of the root, or `.zarvo/experiences` when only that one exists;
// none without a root.
std::optional<std::filesystem::path> experiences_root(
    const std::optional<std::filesystem::path>& project_root);

// The notes of `errors` then `practices` (files ending in ".md", in listing order), most
// frequent first (a stable sort). Folders and notes that cannot be read, and notes
// without front matter, are left out.
std::vector<ExperienceIndexEntry> build_index(const std::filesystem::path& experiences_folder);

// One note: its front matter is the part between its first two "---"; none when the file
// cannot be read or has no front matter. A linked note is not followed.
std::optional<ExperienceIndexEntry> parse_experience_file(const std::filesystem::path& path);

// The first non-empty value of `key:` (a quoted value without its quotes, a "|" block as
// its indented lines).
std::optional<std::string> extract_field(std::string_view frontmatter, std::string_view key);

// The values of the list `key:`, inline ("[a, b]") or as "- item" lines.
std::vector<std::string> extract_list(std::string_view frontmatter, std::string_view key);

}  // namespace zarvo_backend::services::experience_service
