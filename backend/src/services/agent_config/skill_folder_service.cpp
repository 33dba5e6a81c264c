/*
 * Finds the folders skills may live in, opens a skill folder without following links, splits
 * SKILL.md into description and body, and lists the files beside it. The result of skill_roots is
 * handed to the readers, which compare the opened folder's path with it before reading. SKILL.md
 * is then reached through that open folder, not by its path again. The readers report trouble as
 * FolderError, while within_roots answers false and list_attachments returns what it has.
 */
#include "services/agent_config/skill_folder_service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::skill_folder_service {

namespace fs = std::filesystem;
namespace safe_files = platform::safe_files;
using models::skill::AttachmentEntry;
using models::skill::SkillFolderContent;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// `path` at or below `folder`, both canonical.
bool lies_in(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, not characters: below /a/skills, /a/skills/x matches but
  // /a/skills-old does not. A path shorter than `folder` runs out first and fails too.
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// With no roots the answer is false, so nothing may be read.
bool under_roots(const fs::path& folder, const SkillRoots& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return lies_in(folder, r); });
}

// "\"…\"" with a backslash before every double quote and backslash.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The regular file `name` of the open folder, bounded, as UTF-8 text. Opened without following
// a link and without blocking on a pipe planted under the name.
std::string read_regular_at(const safe_files::Dir& dir, const std::string& name) {
  std::string text;
  try {
    // Asks for one byte over the limit: a file of exactly 1048576 bytes passes, and a longer one
    // is noticed without being read whole. The size is tested before the encoding, because a cut
    // text may end inside a character.
    text = safe_files::open_regular_at(dir, name).read_up_to(kMaxSkillFileBytes + 1);
  } catch (const safe_files::Failure& e) {
    if (e.is_not_regular()) throw FolderError("not a regular file");
    throw FolderError(std::strerror(e.code()));
  }
  if (text.size() > kMaxSkillFileBytes)
    throw FolderError("file is larger than " + std::to_string(kMaxSkillFileBytes) + " bytes");
  if (!platform::text::is_valid_utf8(text)) throw FolderError("stream did not contain valid UTF-8");
  return text;
}

// The folder `path` ("." and ".." resolved as text) opened from "/" without following a link;
// none when nothing is there. A link on the way or as its name fails "folder is reached through
// a symbolic link".
std::optional<safe_files::Dir> open_folder(const fs::path& path) {
  const auto lexical = safe_files::lexical_path(path.string());
  if (!lexical) return std::nullopt;
  try {
    return safe_files::open_dir(*lexical);
  } catch (const safe_files::Failure& e) {
    if (e.is_link()) throw FolderError("folder is reached through a symbolic link");
    // Absence is returned, not thrown, because callers treat it differently: read_skill_folder
    // names the skill, read_skill_file gives the system's text, and list_attachments returns an
    // empty list.
    if (e.is_not_found()) return std::nullopt;
    throw FolderError(std::strerror(e.code()));
  }
}

// The file `name` of the open folder; a link is never read, wherever it leads.
std::string read_in_folder(const safe_files::Dir& dir, const std::string& name) {
  std::optional<safe_files::Stat> st;
  try {
    st = safe_files::stat_at(dir, name);
  } catch (const safe_files::Failure& e) {
    throw FolderError(std::strerror(e.code()));
  }
  if (!st) throw FolderError(std::strerror(ENOENT));
  // Gives a link its own message. The open that follows refuses links as well, so one put in place
  // after this check is not followed.
  if (st->is_link) throw FolderError("the file is a symbolic link");
  return read_regular_at(dir, name);
}

// Drops leading whitespace only, using where the trimmed view begins inside `text`; this needs
// trim to return a view into the same buffer. Blank text returns early, without relying on that
// position.
std::string_view left_trim(std::string_view text) {
  const auto trimmed = platform::text::trim(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}  // namespace

SkillRoots skill_roots(const fs::path& home, const std::vector<std::string>& project_roots) {
  SkillRoots roots;
  std::vector<fs::path> candidates;
  // An empty home would leave the relative path .qelmar/skills, so it is skipped, as relative
  // project roots are below.
  if (!home.empty()) candidates.push_back(home / ".qelmar" / "skills");
  for (const auto& root : project_roots)
    if (!root.empty() && fs::path(root).is_absolute()) candidates.emplace_back(root);
  // The roots are the user's own settings: they are the one place links are resolved.
  for (const auto& candidate : candidates) {
    const auto canonical = safe_files::canonical(candidate.string());
    if (!canonical) continue;
    try {
      // A root that cannot be examined is left out like one that is no directory, so the remaining
      // roots still count.
      const auto st = safe_files::stat_path(*canonical);
      if (st && st->is_dir) roots.emplace_back(*canonical);
    } catch (const safe_files::Failure&) {
    }
  }
  return roots;
}

std::pair<std::optional<std::string>, std::string> split_front_matter(std::string_view text) {
  const auto t = left_trim(text);
  // Without an opening or closing marker the original text is returned, not the trimmed `t`, so
  // its leading whitespace survives.
  if (!t.starts_with("---")) return {std::nullopt, std::string(text)};
  const auto rest = t.substr(3);
  // For "---\ndescription: \"Hi\"\n---\nBody", `rest` starts at the first line break and `front`
  // ends after the quoted Hi, giving Hi and Body. Keeping that line break lets an empty block
  // close at once, with the marker at 0.
  const auto marker = rest.find("\n---");
  if (marker == std::string_view::npos) return {std::nullopt, std::string(text)};
  const auto front = rest.substr(0, marker);
  std::optional<std::string> description;
  std::size_t start = 0;
  // `<=` lets an empty block or a last empty line take one pass; `start` then moves past the end
  // and the loop stops.
  while (start <= front.size()) {
    auto end = front.find('\n', start);
    if (end == std::string_view::npos) end = front.size();
    auto line = front.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::text::trim(line);
    if (line.starts_with("description:")) {
      // 12 is the length of "description:". A line with nothing after it gives an empty
      // description, not none, and still ends the search.
      auto value = platform::text::trim(line.substr(12));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      description = std::string(value);
      break;
    }
    start = end + 1;
  }
  return {std::move(description), std::string(left_trim(rest.substr(marker + 4)))};
}

SkillFolderContent read_skill_folder(const fs::path& root, std::string_view name, const SkillRoots& roots) {
  const auto folder = root / name;
  const auto file = folder / kSkillFile;
  const std::string skill(name);
  auto dir = open_folder(folder);
  if (!dir) throw FolderError("Skill '" + skill + "' not found at " + quoted_path(file));
  // Judges the path of the opened folder, not root / name, so a ".." in the name counts after it
  // is resolved.
  if (!under_roots(dir->path(), roots)) throw FolderError("folder is outside the allowed skill folders");
  std::optional<safe_files::Stat> st;
  try {
    // A failed stat leaves `st` empty and is reported as not found. A link passes this point and
    // is refused by read_in_folder with its own cause.
    st = safe_files::stat_at(*dir, kSkillFile);
  } catch (const safe_files::Failure&) {
  }
  if (!st) throw FolderError("Skill '" + skill + "' not found at " + quoted_path(file));
  std::string text;
  try {
    text = read_in_folder(*dir, std::string(kSkillFile));
  } catch (const FolderError& e) {
    throw FolderError("Failed to read SKILL.md for '" + skill + "': " + e.what());
  }
  auto [description, body] = split_front_matter(text);
  // list_attachments opens the folder anew and swallows its failures, so losing the folder now
  // costs the attachments, not the content.
  return {skill, std::move(description), std::move(body), list_attachments(root, name)};
}

bool within_roots(const fs::path& folder, const SkillRoots& roots) {
  try {
    const auto dir = open_folder(folder);
    return dir && under_roots(dir->path(), roots);
  } catch (const FolderError&) {
    return false;
  }
}

std::vector<AttachmentEntry> list_attachments(const fs::path& root, std::string_view name) {
  // Declared outside the try, so a failure midway still returns the entries gathered before it.
  std::vector<AttachmentEntry> out;
  try {
    const auto dir = open_folder(root / name);
    if (!dir) return out;
    for (const auto& file : safe_files::list_names(*dir)) {
      if (file == kSkillFile) continue;
      const auto st = safe_files::stat_at(*dir, file);
      if (!st || !st->is_regular) continue;
      // A name that is not UTF-8 is listed as "unknown", so several entries may share that name.
      out.push_back({platform::text::is_valid_utf8(file) ? file : "unknown", infer_kind(fs::path(file)),
                     static_cast<std::uint64_t>(st->size)});
    }
  } catch (const FolderError&) {
  } catch (const safe_files::Failure&) {
  }
  return out;
}

std::string infer_kind(const fs::path& path) {
  const std::string file = path.filename().string();
  if (!platform::text::is_valid_utf8(file)) return "application/octet-stream";
  const auto dot = file.rfind('.');
  // A leading dot alone marks no extension, as in ".gitignore". Otherwise the last dot counts:
  // "a.tar.md" is markdown, and "a." has an empty extension that matches no entry.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = std::string_view(file).substr(dot + 1);
  struct Kind {
    std::string_view ext, kind;
  };
  static constexpr Kind kKinds[] = {
      {"md", "text/markdown"},     {"markdown", "text/markdown"}, {"txt", "text/plain"},
      {"text", "text/plain"},      {"diff", "text/plain"},        {"patch", "text/plain"},
      {"rs", "text/rust"},         {"py", "text/python"},         {"js", "text/javascript"},
      {"ts", "text/javascript"},   {"json", "application/json"},  {"yaml", "application/yaml"},
      {"yml", "application/yaml"}, {"toml", "application/toml"},  {"html", "text/html"},
      {"htm", "text/html"},        {"css", "text/css"},           {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"svg", "image/svg+xml"},    {"pdf", "application/pdf"},
  };
  for (const auto& k : kKinds)
    if (k.ext == ext) return std::string(k.kind);
  return "application/octet-stream";
}

std::string read_skill_file(const fs::path& folder, const SkillRoots& roots) {
  const auto dir = open_folder(folder);
  if (!dir) throw FolderError(std::strerror(ENOENT));
  if (!under_roots(dir->path(), roots)) throw FolderError("outside the allowed skill folders");
  // Returns the text with its front matter unsplit. A missing file needs no check here, since
  // read_in_folder reports it with the same ENOENT text as a missing folder.
  return read_in_folder(*dir, std::string(kSkillFile));
}

}  // namespace zarvo_backend::services::skill_folder_service
