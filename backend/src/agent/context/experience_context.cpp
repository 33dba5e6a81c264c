/*
 * Renders a project's experience notes as a short index and adds it to the context as one block.
 * inject_experience_index first checks that a library exists, is not linked and has a notes
 * folder, and only then builds the index, which format_index turns into text. Every check that
 * fails simply leaves the context unchanged.
 */
#include "agent/context/experience_context.hpp"

#include "agent/context/context_blocks.hpp"
#include "platform/safe_files.hpp"

namespace zarvo_backend::agent::experience_context {

namespace fs = std::filesystem;
namespace experiences = services::experience_service;

std::string format_index(const std::vector<experiences::ExperienceIndexEntry>& index) {
  // The cut keeps the front of the list, so the caller's order decides which entries are shown.
  // With 35 entries the header says 20 of 35.
  const std::size_t shown = std::min(kMaxShown, index.size());
  std::vector<std::string> lines;
  lines.push_back("📚 Project experience library (" + std::to_string(shown) + " entries shown of " +
                  std::to_string(index.size()) + " total)");
  lines.emplace_back();
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& entry = index[i];
    const char* icon = entry.kind == "practice" ? "✓" : entry.kind == "error" ? "✘" : "•";
    lines.push_back(std::string(icon) + " **" + entry.title + "**" +
                    (entry.pattern ? " — " + *entry.pattern : ""));
    lines.push_back("   _path_: " + entry.path);
    if (!entry.tags.empty()) {
      std::string tags;
      for (std::size_t t = 0; t < entry.tags.size(); ++t) tags += (t ? ", " : "") + entry.tags[t];
      lines.push_back("   _tags_: " + tags);
    }
    // This empty line separates entries. After the last one it makes the joined text end with a
    // newline.
    lines.emplace_back();
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

void inject_experience_index(const fs::path& project_folder, context_assembly::NextTurnContext& context) {
  auto root = experiences::experiences_root(project_folder);
  if (!root) return;
  // A linked project folder or experiences folder (a cloned repository can plant one) would
  // list notes from elsewhere.
  if (experiences::linked_library(*root)) return;
  auto folder_at = [](const fs::path& p) {
    try {
      const auto st = platform::safe_files::stat_path(p.lexically_normal().string());
      // A missing path, a plain file and a failed lookup all count as no folder. One of the two
      // folders is enough to go on.
      return st && st->is_dir;
    } catch (const platform::safe_files::Failure&) {
      return false;
    }
  };
  if (!folder_at(*root / "errors") && !folder_at(*root / "practices")) return;
  auto index = experiences::build_index(*root);
  if (index.empty()) return;
  context_blocks::insert(context, context_blocks::make_pair(context_blocks::new_id("exp_idx_"),
                                                            "load_experience_index", format_index(index)));
}

}  // namespace zarvo_backend::agent::experience_context
