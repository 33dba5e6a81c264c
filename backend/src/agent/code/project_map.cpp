#include "agent/code/project_map.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "agent/code/code_outline.hpp"
#include "llm_core/types.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "services/conversations/qelmar_project.hpp"

namespace zarvo_backend::agent::project_map {

namespace fs = std::filesystem;
namespace sf = platform::safe_files;
namespace types = zarvo_llm_core::types;
namespace qelmar = services::qelmar_project;

namespace {

constexpr std::array<std::string_view, 26> kIgnoredDirs = {
    "node_modules", "target", ".git",        ".svn",        "__pycache__",      ".next",
    ".nuxt",        "dist",   "build",       ".cache",      "vendor",           ".zig-cache",
    ".venv",        "venv",   ".env",        ".svelte-kit", "bower_components", ".gradle",
    "Pods",         ".build", "DerivedData", ".mypy_cache", ".pytest_cache",    ".eggs",
    "eggs",         ".tox"};

constexpr std::array<std::string_view, 24> kMappedExtensions = {
    "c",   "h",   "rs",  "ts",  "js",  "py",   "go",   "rb",   "kt",   "md",   "tsx",   "jsx",
    "cpp", "hpp", "zig", "yml", "css", "java", "toml", "json", "yaml", "scss", "swift", "svelte"};

constexpr std::size_t kOutlineLines = 10;
constexpr std::size_t kOutlineImports = 8;

struct MapEntry {
  fs::path path;
  std::vector<std::string> symbols;
  std::uint64_t size = 0;
  std::vector<std::string> imports;
};

// The text after the last dot of a file name; none for a name without one and for a
// dot-file without another dot.
std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_mapped(std::string_view extension) {
  return std::find(kMappedExtensions.begin(), kMappedExtensions.end(), extension) != kMappedExtensions.end();
}

bool is_ignored(std::string_view name) {
  return std::find(kIgnoredDirs.begin(), kIgnoredDirs.end(), name) != kIgnoredDirs.end();
}

// The root's components with empty and "." ones dropped, so a root written "/a/b/" compares
// like "/a/b".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// `p` with the root's components removed from its front; `p` itself when it does not lie
// under the root.
std::vector<fs::path> relative_components(const fs::path& p, const std::vector<fs::path>& root) {
  auto parts = components(p);
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return parts;
  return {parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end()};
}

bool lies_inside(const fs::path& target, const fs::path& real_root) {
  auto inner = components(target);
  auto outer = components(real_root);
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The file `name` of `dir` (a link followed only where the walk has checked its target),
// at most `limit` bytes; empty when it cannot be read.
std::string read_lossy(const sf::Dir& dir, const std::string& name, bool linked, std::size_t limit) {
  try {
    if (!linked) return platform::text::from_utf8_lossy(sf::read_regular_at(dir, name, limit).bytes);
    // A linked file is read at its checked canonical place, again without following a link.
    const auto target = sf::canonical(dir.path() + "/" + name);
    if (!target) return {};
    return platform::text::from_utf8_lossy(sf::read_path(*target, limit).bytes);
  } catch (const sf::Failure&) {
    return {};
  }
}

// The entry of a mapped file, outlined when small enough; none when its metadata cannot
// be read.
std::optional<MapEntry> map_entry(const sf::Dir& dir, const std::string& name, const fs::path& p, bool linked,
                                  std::uint64_t size, std::string_view extension) {
  MapEntry entry{p, {}, size, {}};
  // Only the grammar table's extensions have outlines: other files are never opened.
  if (size <= kMaxOutlinedSize && code_outline::supports_symbols(extension)) {
    auto outline = code_outline::outline(read_lossy(dir, name, linked, kMaxOutlinedSize), extension);
    if (outline.symbols.size() > kOutlineLines) outline.symbols.resize(kOutlineLines);
    if (outline.imports.size() > kOutlineImports) outline.imports.resize(kOutlineImports);
    entry.symbols = std::move(outline.symbols);
    entry.imports = std::move(outline.imports);
  }
  return entry;
}

std::vector<MapEntry> walk(const fs::path& root) {
  // Links are judged against the root's real place; a root that cannot be resolved
  // admits no linked file (and has no folder to walk).
  const auto real = sf::canonical(root.string());
  if (!real) return {};
  const fs::path real_root(*real);

  std::vector<MapEntry> entries;
  std::optional<sf::Dir> top;
  try {
    top.emplace(sf::open_dir(*real));
  } catch (const sf::Failure&) {
    return entries;
  }
  // Each folder is entered from its parent's descriptor: a folder swapped for a link while the
  // map is drawn is never entered.
  struct Level {
    sf::Dir dir;
    fs::path path;
    std::size_t depth;
  };
  std::vector<Level> stack;
  stack.push_back({std::move(*top), root, 0});
  while (!stack.empty() && entries.size() < kMaxFiles) {
    Level level = std::move(stack.back());
    stack.pop_back();
    if (level.depth > kMaxDepth) continue;
    std::vector<std::string> names;
    try {
      names = sf::list_names(level.dir);
    } catch (const sf::Failure&) {
      continue;
    }
    std::vector<Level> subdirs;
    for (const auto& raw_name : names) {
      std::string name = platform::text::is_valid_utf8(raw_name) ? raw_name : std::string();
      if (name.starts_with('.')) continue;
      const fs::path p = level.path / raw_name;
      std::optional<sf::Stat> st;
      try {
        st = sf::stat_at(level.dir, raw_name);
      } catch (const sf::Failure&) {
      }
      if (!st) continue;
      if (st->is_dir) {
        if (!name.empty() && is_ignored(name)) continue;
        try {
          subdirs.push_back({sf::open_subdir_at(level.dir, raw_name), p, level.depth + 1});
        } catch (const sf::Failure&) {
        }
        continue;
      }
      bool linked = false;
      std::uint64_t size = static_cast<std::uint64_t>(st->size);
      if (st->is_link) {
        // A linked folder can lead out of the root or back into it: never entered. A linked
        // file counts when it lies inside the root.
        std::optional<sf::Stat> target;
        try {
          target = sf::stat_following_at(level.dir, raw_name);
        } catch (const sf::Failure&) {
        }
        if (!target || !target->is_regular) continue;
        const auto resolved = sf::canonical(level.dir.path() + "/" + raw_name);
        if (!resolved || !lies_inside(*resolved, real_root)) continue;
        linked = true;
        size = static_cast<std::uint64_t>(target->size);
      } else if (!st->is_regular) {
        continue;
      }
      auto extension = extension_of(raw_name);
      if (!extension || !is_mapped(*extension)) continue;
      if (auto entry = map_entry(level.dir, raw_name, p, linked, size, *extension))
        entries.push_back(std::move(*entry));
    }
    for (auto& sub : subdirs) stack.push_back(std::move(sub));
  }
  return entries;
}

std::string size_label(std::uint64_t size) {
  return size <= 1024 ? std::to_string(size) + "B" : std::to_string(size / 1024) + "KB";
}

std::string joined(const std::vector<fs::path>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i].string();
  }
  return out;
}

std::string render(const fs::path& root, std::vector<MapEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const MapEntry& a, const MapEntry& b) { return a.path < b.path; });
  const auto root_parts = components(root);
  std::string text = "📁 Project Map\n   Root: " + root.string() +
                     "\n   Files: " + std::to_string(entries.size()) + " shown\n\n";
  std::optional<std::string> previous_parent;
  for (const auto& entry : entries) {
    fs::path parent = entry.path.has_parent_path() ? entry.path.parent_path() : root;
    if (parent.string() != previous_parent) {
      auto relative = relative_components(parent, root_parts);
      text += (relative.empty() ? "" : "  ") + joined(relative) + "/\n";
      previous_parent = parent.string();
    }
    std::size_t depth = relative_components(entry.path, root_parts).size();
    std::string name = entry.path.filename().string();
    if (!platform::text::is_valid_utf8(name)) name.clear();
    text += std::string(2 * (depth + 1), ' ') + name + "  (" + size_label(entry.size) + ")\n";
    const std::string inner(2 * (depth + 2), ' ');
    for (const auto& line : entry.symbols) text += inner + line + "\n";
    if (!entry.imports.empty()) {
      text += inner + "deps: ";
      for (std::size_t i = 0; i < entry.imports.size(); ++i) text += (i ? ", " : "") + entry.imports[i];
      text += "\n";
    }
  }
  if (text.size() > kMapBudget) {
    std::size_t cut = kMapBudget;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kTruncated;
  }
  return text;
}

// True when the map file was written at most an hour ago; a time that cannot be read or
// lies in the future is not fresh, nor is a link planted in the map's place.
bool is_fresh(const fs::path& file) {
  std::optional<platform::safe_files::Stat> st;
  try {
    st = platform::safe_files::stat_path(file.lexically_normal().string());
  } catch (const platform::safe_files::Failure&) {
    return false;  // a link on the way, or not to be looked at
  }
  if (!st || st->is_link) return false;
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(st->mtime_ns)));
  const auto elapsed = std::chrono::system_clock::now() - written;
  return elapsed >= std::chrono::system_clock::duration::zero() &&
         elapsed <= std::chrono::seconds(kFreshSeconds);
}

}  // namespace

bool is_skipped_folder(std::string_view name) {
  return is_ignored(name);
}

std::string build_project_map(const fs::path& root) {
  return render(root, walk(root));
}

void inject_project_map(const std::vector<fs::path>& roots, std::vector<types::Message>& messages,
                        std::vector<std::optional<std::uint32_t>>& iterations, std::uint64_t summary_tokens) {
  if (roots.empty()) return;
  const fs::path& root = roots.front();
  std::error_code ec;
  namespace safe = platform::safe_files;
  // The root and everything below it are looked at without following a link.
  auto entry = [](const fs::path& p) { return safe::stat_path(p.lexically_normal().string()); };
  try {
    if (!entry(root)) return;
  } catch (const safe::Failure&) {
    return;
  }

  const fs::path folder = root / qelmar::kProjectDir;
  const fs::path file = folder / qelmar::kProjectMapFile;
  // A linked project folder would have the model read, and the rebuild overwrite, a file
  // outside the project: refused before either happens.
  bool linked = false;
  try {
    const auto st = entry(folder);
    linked = st && st->is_link;
  } catch (const safe::Failure& e) {
    linked = e.is_link();
  }
  if (linked)
    throw std::runtime_error("Failed to write folder_structure.md: " + folder.string() +
                             " is a symbolic link");
  if (!is_fresh(file)) {
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Failed to create .qelmar: " + ec.message());
    std::string map = build_project_map(root);
    try {
      qelmar::write_project_file(root, qelmar::kProjectMapFile, map);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string("Failed to write folder_structure.md: ") + e.what());
    }
  }

  const std::string id = kIdPrefix + platform::Uuid::v4().str();
  types::Message call{types::Role::Assistant,
                      {types::ContentBlock::ToolUse{id, kToolName, boost::json::object()}}};
  types::Message result{types::Role::User,
                        {types::ContentBlock::ToolResult{id,
                                                         "📁 Project structure saved to `" + file.string() +
                                                             "`. Read it with `read_file` when needed.\n"
                                                             "Auto-refreshed hourly from the project root.",
                                                         false, std::nullopt}}};
  const std::size_t at = std::min<std::size_t>(summary_tokens != 0 ? 1 : 0, messages.size());
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), {std::move(call), std::move(result)});
  iterations.insert(iterations.begin() + static_cast<std::ptrdiff_t>(std::min(at, iterations.size())), 2,
                    std::nullopt);
}

}  // namespace zarvo_backend::agent::project_map
