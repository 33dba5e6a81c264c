#pragma once
// The project's experience library: the experiences folder of a project root, its notes
// (Markdown files with a front matter header under `errors` and `practices`), how a note
// is named and written, the index of the notes, its search and the front matter readers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_backend::services::experience_service {

enum class ExperienceKind { Error, Practice };

// "error" or "practice".
std::string_view kind_text(ExperienceKind kind);
// The kind named exactly "error" or "practice"; none for anything else.
std::optional<ExperienceKind> parse_kind(std::string_view text);

// One note as it is written.
struct ExperienceRecord {
  std::string title;
  std::vector<std::string> tags;
  std::vector<std::string> related_files;
  std::string created;
  std::string updated;
  std::optional<std::string> pattern;
  std::optional<std::string> root_cause;
  std::optional<std::string> solution;
  std::uint32_t frequency = 1;
  ExperienceKind kind = ExperienceKind::Error;
};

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

// True when the project folder holding the root (`.qelmar` or `.zarvo`), the root itself or
// one of its two kind folders is a symbolic link: a cloned repository can plant one to send
// the library's reads or writes elsewhere.
bool linked_library(const std::filesystem::path& experiences_folder);

// root/errors or root/practices by kind, then the slug + ".md".
std::filesystem::path experience_path(const std::filesystem::path& experiences_folder, ExperienceKind kind,
                                      std::string_view slug);

// The title lower-cased (full Unicode rules), every character that is neither a letter, a
// number nor "_" replaced by "-" one for one, and the hyphens at both ends removed. Empty
// for a title without letters, digits or underscores.
std::string slugify(std::string_view title);

// The front matter of the note (from the opening "---" to the empty line after the closing
// one) and its body ("## Root Cause" and "## Solution" sections, each only when given).
// Values are written verbatim: check_record refuses those that would not read back.
std::string format_frontmatter(const ExperienceRecord& record);
std::string format_body(const ExperienceRecord& record);

// Why the record cannot be written as a note that reads back as it was meant, naming the
// member: a title, tag or related file with a line break or a double quote, "---" in any
// front matter value (it would end the front matter early), or a title without a letter or
// digit (its file ".md" would be shared by every such title). None when it can be written.
std::optional<std::string> check_record(const ExperienceRecord& record);

// Writes the note to experience_path(root, kind, slugify(title)), replacing a note of the
// same slug whole (written beside it, then renamed over it). The kind folders must exist
// (create_kind_folders); no folder from the project root down is followed through a link.
// Returns the note's path; throws std::runtime_error with the cause.
std::filesystem::path save_experience(const std::filesystem::path& experiences_folder,
                                      const ExperienceRecord& record);

// Creates root/errors and then root/practices with their missing parents, below the
// project root without following a link. Throws std::runtime_error with the cause.
void create_kind_folders(const std::filesystem::path& experiences_folder);

// The entries whose kind equals `kind` exactly (any kind when none) and whose title,
// pattern or one tag contains the query, all lower-cased (every entry for an empty query),
// copied in index order.
std::vector<ExperienceIndexEntry> search_index(const std::vector<ExperienceIndexEntry>& index,
                                               std::string_view query,
                                               const std::optional<std::string>& kind);

// The notes of `errors` then `practices` (files ending in ".md", in listing order), most
// frequent first (a stable sort). Folders and notes that cannot be read, and notes
// without front matter, are left out.
std::vector<ExperienceIndexEntry> build_index(const std::filesystem::path& experiences_folder);

// The largest note read; a larger file is left out of the index unread.
inline constexpr std::size_t kMaxNoteBytes = 1 << 20;

// One note: its front matter is the part between its first two "---"; none when the file
// cannot be read, is larger than kMaxNoteBytes or has no front matter. A linked note is not
// followed, and a pipe or device in its place is neither waited on nor read.
std::optional<ExperienceIndexEntry> parse_experience_file(const std::filesystem::path& path);

// The first non-empty value of `key:` (a quoted value without its quotes, a "|" block as
// its indented lines).
std::optional<std::string> extract_field(std::string_view frontmatter, std::string_view key);

// The values of the list `key:` (at the start of a line, never an indented line of a block
// value), inline ("[a, b]") or as "- item" lines.
std::vector<std::string> extract_list(std::string_view frontmatter, std::string_view key);

}  // namespace zarvo_backend::services::experience_service
