#include "services/conversations/qelmar_project.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::qelmar_project {

ZARVO_JSON_RECORD_IMPL(ProjectConfig)

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

namespace sf = platform::safe_files;

std::runtime_error failure_error(const sf::Failure& e) {
  return std::runtime_error(std::error_code(e.code(), std::generic_category()).message());
}

// The user's own project folder: its links resolved once (it is the user's choice of
// folder), then opened from "/" without following one, so what lies below is reached by
// descriptor.
sf::Dir open_root(const fs::path& root) {
  const auto canonical = sf::canonical(root.string());
  if (!canonical)
    throw std::runtime_error(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
  try {
    return sf::open_dir(*canonical);
  } catch (const sf::Failure& e) {
    throw failure_error(e);
  }
}

constexpr std::string_view kTarget = "zarvo_backend::services::qelmar_project";

struct LanguageMarkers {
  const char* language;
  std::vector<const char*> markers;
};

// Tested in this order; a later row with a present marker replaces an earlier one.
const std::array<LanguageMarkers, 9> kLanguages = {{
    {"Rust", {"Cargo.toml"}},
    {"TypeScript", {"tsconfig.json", "package.json"}},
    {"Python", {"setup.py", "pyproject.toml", "requirements.txt"}},
    {"Go", {"go.mod"}},
    {"Ruby", {"Gemfile"}},
    {"Java", {"pom.xml", "build.gradle"}},
    {"Swift", {"Package.swift"}},
    {"Zig", {"build.zig"}},
    {"Elixir", {"mix.exs"}},
}};

struct ToolMarker {
  const char* marker;
  std::vector<const char*> frameworks;
  std::vector<const char*> build;
  std::vector<const char*> test;
  std::vector<const char*> verify;
};

const std::array<ToolMarker, 3> kTools = {{
    {"Cargo.toml", {"Cargo"}, {"cargo build"}, {"cargo test"}, {"cargo check 2>&1"}},
    {"package.json",
     {"Node.js"},
     {"pnpm build", "npm run build"},
     {"pnpm test", "npm test"},
     {"pnpm run check 2>&1", "npx tsc --noEmit 2>&1"}},
    {"go.mod", {}, {"go build"}, {"go test ./..."}, {"go vet ./..."}},
}};

constexpr std::array<const char*, 4> kIndentationFiles = {".editorconfig", ".rustfmt.toml", "rustfmt.toml",
                                                          ".prettierrc"};

// Something stands at `p` (a link as itself), reached from "/" without following a link: a
// marker behind a link does not count.
bool present(const fs::path& p) {
  try {
    return platform::safe_files::stat_path(p.lexically_normal().string()).has_value();
  } catch (const platform::safe_files::Failure&) {
    return false;
  }
}

// The most of a settings or source file read to guess the configuration.
constexpr std::size_t kMaxDetectBytes = 1 << 20;

// The whole file as UTF-8 text; none for anything but a readable regular file of valid UTF-8
// of at most kMaxDetectBytes. The folder is the user's, its contents from anywhere: a link is
// not followed (it could lead out of the project), and the file is opened without blocking,
// so that a pipe put in its place cannot hold the detection.
std::optional<std::string> read_text(const sf::Dir& dir, const std::string& name) {
  std::string text;
  try {
    text = sf::read_regular_at(dir, name, kMaxDetectBytes).bytes;
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
  if (text.size() > kMaxDetectBytes || !platform::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<sf::Dir> root_or_none(const fs::path& root) {
  try {
    return open_root(root);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The last named component of the path ("b" for "/a/b/" and "/a/b/."); none for the
// root folder, a path ending in "..", or a name that is not UTF-8.
std::optional<std::string> folder_name(const fs::path& root) {
  std::optional<fs::path> last;
  for (const auto& part : root) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == last->root_directory()) return std::nullopt;
  std::string name = last->string();
  if (!platform::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

void warn(std::string_view message, const fs::path& root, std::string_view error) {
  log::emit(log::Level::Warn, kTarget, message,
            {log::str("root", root.string()), log::display("error", std::string(error))});
}

void append(std::vector<std::string>& to, const std::vector<const char*>& items) {
  to.insert(to.end(), items.begin(), items.end());
}

std::optional<std::string> indentation_from_settings(const fs::path& root) {
  const auto dir = root_or_none(root);
  if (!dir) return std::nullopt;
  for (const char* file : kIndentationFiles) {
    auto text = read_text(*dir, file);
    if (!text) continue;
    if (text->find("indent_style = tab") != std::string::npos ||
        text->find("use_tabs = true") != std::string::npos)
      return "tabs";
    if (text->find("indent_style = space") != std::string::npos ||
        text->find("tab_spaces = 4") != std::string::npos)
      return "spaces";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> indentation_from_source(const fs::path& root) {
  const auto dir = root_or_none(root);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  try {
    names = sf::list_names(*dir);
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
  for (const auto& name : names) {
    const fs::path p(name);
    if (p.extension() != ".rs" && p.extension() != ".ts") continue;
    auto text = read_text(*dir, name);
    if (!text) return std::nullopt;
    return text->find('\t') != std::string::npos ? "tabs" : "spaces";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The root's `.qelmar` folder, opened without following a link in its place.
sf::Dir open_project_dir(const fs::path& root) {
  const auto base = open_root(root);
  try {
    return sf::open_subdir_at(base, kProjectDir);
  } catch (const sf::Failure& e) {
    if (e.is_link()) throw std::runtime_error((root / kProjectDir).string() + " is a symbolic link");
    throw failure_error(e);
  }
}

// Replaces (or makes) `name` of the folder through a fixed-length temporary and one rename.
void replace_in(const sf::Dir& dir, const std::string& name, std::string_view text) {
  try {
    sf::replace_at(dir, name, text, 0644);
  } catch (const sf::Failure& e) {
    throw failure_error(e);
  }
}

}  // namespace

void write_project_file(const fs::path& root, const std::string& name, std::string_view text) {
  // A linked project folder (a cloned repository can carry one) would send the write
  // outside the project: it is refused here, and the descriptor keeps the folder checked
  // for the rest of the write.
  replace_in(open_project_dir(root), name, text);
}

namespace {

// The folder `relative` below the root, each level opened without following a link (and
// made first when `create`). The root itself is the user's own folder and is followed.
sf::Dir open_below(const fs::path& root, const fs::path& relative, bool create) {
  sf::Dir dir = open_root(root);
  fs::path reached = root;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || name == "/")
      throw std::runtime_error("not a plain folder name: " + relative.string());
    reached /= part;
    try {
      if (create) {
        try {
          sf::make_dir_at(dir, name, 0755);
        } catch (const sf::Failure& e) {
          if (e.code() != EEXIST) throw;
        }
      }
      dir = sf::open_subdir_at(dir, name);
    } catch (const sf::Failure& e) {
      if (e.is_link()) throw std::runtime_error(reached.string() + " is a symbolic link");
      throw failure_error(e);
    }
  }
  return dir;
}

}  // namespace

void create_folders_beneath(const fs::path& root, const fs::path& relative) {
  open_below(root, relative, true);
}

void write_file_beneath(const fs::path& root, const fs::path& relative, std::string_view text) {
  const std::string name = relative.filename().string();
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("not a plain file name: " + relative.string());
  replace_in(open_below(root, relative.parent_path(), false), name, text);
}

bool create_project_file(const fs::path& root, const std::string& name, std::string_view text) {
  std::error_code ec;
  fs::create_directories(root / kProjectDir, ec);
  if (ec) throw std::runtime_error(ec.message());
  const sf::Dir dir = open_project_dir(root);
  const std::string temp = ".zarvo-" + platform::Uuid::v4().str();
  try {
    sf::write_new_at(dir, temp, text, 0644);
  } catch (const sf::Failure& e) {
    throw failure_error(e);
  }
  // link() never replaces: a file made meanwhile under the name stays as it is.
  const int linked = ::linkat(dir.fd(), temp.c_str(), dir.fd(), name.c_str(), 0);
  const int link_errno = errno;
  sf::unlink_at(dir, temp);
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  throw std::runtime_error(std::error_code(link_errno, std::generic_category()).message());
}

std::optional<std::string> read_project_file(const fs::path& root, const std::string& name) {
  // The folder is the user's and its files come from anywhere: a file past the cap is not a
  // project file, and reading it whole on every turn could exhaust the memory.
  auto head = read_project_file_head(root, name, kMaxProjectFileBytes);
  if (!head || head->truncated) return std::nullopt;
  return std::move(head->text);
}

std::optional<ProjectFileHead> read_project_file_head(const fs::path& root, const std::string& name,
                                                      std::size_t max_bytes) {
  ProjectFileHead head;
  try {
    const auto dir = open_project_dir(root);
    // One byte past the cap tells a longer file from one of exactly the cap.
    auto read = sf::read_regular_at(dir, name, max_bytes);
    head.size_bytes = static_cast<std::uint64_t>(read.stat.size);
    head.text = std::move(read.bytes);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // sf::Failure too
  }
  if (head.text.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(head.text[cut]) & 0xC0) == 0x80) --cut;
    head.text.resize(cut);
    head.truncated = true;
  }
  if (!platform::text::is_valid_utf8(head.text)) return std::nullopt;
  return head;
}

bool project_file_exists(const fs::path& root, const std::string& name) {
  return present(root / kProjectDir / name);
}

std::string format_config(const ProjectConfig& config) {
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
  };
  std::string text = "📋 Project Configuration\n";
  if (config.name) text += "   Name: " + *config.name + "\n";
  if (config.language) text += "   Language: " + *config.language + "\n";
  if (!config.frameworks.empty()) text += "   Frameworks: " + joined(config.frameworks) + "\n";
  if (!config.build_commands.empty()) text += "   Build: " + joined(config.build_commands) + "\n";
  if (!config.test_commands.empty()) text += "   Test: " + joined(config.test_commands) + "\n";
  if (!config.verify_commands.empty()) text += "   Verify: " + joined(config.verify_commands) + "\n";
  for (const auto& [key, value] : config.conventions) text += "   Convention: " + key + " = " + value + "\n";
  return text;
}

std::optional<ProjectConfig> load_config(const fs::path& root) {
  auto text = read_project_file(root, kConfigFile);
  if (!text) return std::nullopt;
  try {
    return platform::json::parse<ProjectConfig>(*text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Failed to parse config: ") + e.what());
  }
}

void ensure_dirs(const fs::path& root) {
  // Level by level without following a link: a linked `.qelmar` or `experiences` (a cloned
  // repository can carry one) would make the folders wherever it points.
  // The root itself is the user's own folder: made when missing, and followed.
  const fs::path experiences = fs::path(kProjectDir) / "experiences";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw std::runtime_error("Failed to create .qelmar dirs: " + ec.message());
  try {
    create_folders_beneath(root, experiences / "errors");
    create_folders_beneath(root, experiences / "practices");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Failed to create .qelmar dirs: ") + e.what());
  }
}

ProjectConfig auto_detect_config(const fs::path& root) {
  ProjectConfig config;
  config.name = folder_name(root);
  for (const auto& row : kLanguages) {
    if (std::any_of(row.markers.begin(), row.markers.end(), [&](const char* m) { return present(root / m); }))
      config.language = row.language;
  }
  for (const auto& tool : kTools) {
    if (!present(root / tool.marker)) continue;
    append(config.frameworks, tool.frameworks);
    append(config.build_commands, tool.build);
    append(config.test_commands, tool.test);
    append(config.verify_commands, tool.verify);
  }
  auto indentation = indentation_from_settings(root);
  if (!indentation) indentation = indentation_from_source(root);
  if (indentation) config.conventions["indentation"] = *indentation;
  return config;
}

void save_config(const fs::path& root, const ProjectConfig& config) {
  try {
    write_project_file(root, kConfigFile, platform::json::to_string_pretty(config));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Failed to write config: ") + e.what());
  }
}

void init_project_folder(const fs::path& root, const ProjectMapBuilder& build_map) {
  // Each step goes on after a failure of the one before: it finds out for itself what it
  // can still do.
  try {
    ensure_dirs(root);
  } catch (const std::runtime_error& e) {
    warn("failed to prepare the project folder", root, e.what());
  }

  bool keep_config = false;
  try {
    keep_config = load_config(root).has_value();
  } catch (const std::runtime_error&) {
    // Not a configuration: replaced by a detected one.
  }
  if (!keep_config) {
    // A file too large to be read is the user's all the same: it is left as it is.
    auto head = read_project_file_head(root, kConfigFile, 0);
    keep_config = head && head->size_bytes > kMaxProjectFileBytes;
  }
  if (!keep_config) {
    try {
      save_config(root, auto_detect_config(root));
    } catch (const std::runtime_error& e) {
      warn("failed to save the detected project configuration", root, e.what());
    }
  }

  const fs::path map_file = root / kProjectDir / kProjectMapFile;
  if (present(map_file)) return;
  std::string map;
  try {
    map = build_map(root);
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kTarget, "failed to generate folder_structure.md",
              {log::display("error", e.what())});
    return;
  }
  try {
    write_project_file(root, kProjectMapFile, map);
  } catch (const std::runtime_error& e) {
    warn("failed to write folder_structure.md", root, e.what());
  }
}

std::vector<std::string> prepare_project_roots(const std::vector<std::string>& roots,
                                               const ProjectMapBuilder& build_map) {
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    if (root.empty() || std::find(kept.begin(), kept.end(), root) != kept.end()) continue;
    if (!fs::path(root).is_absolute())
      throw error::AppError::bad_request("project root must be an absolute path: " + root);
    // The file system would see only the part before it, and the database refuses it.
    if (root.find('\0') != std::string::npos)
      throw error::AppError::bad_request("project root must not contain a NUL character");
    kept.push_back(root);
  }
  for (const auto& root : kept) {
    std::optional<platform::safe_files::Stat> st;
    try {
      st = platform::safe_files::stat_path(fs::path(root).lexically_normal().string());
    } catch (const platform::safe_files::Failure&) {
      continue;  // reached through a link, or not an absolute path
    }
    if (st && st->is_dir) init_project_folder(root, build_map);
  }
  return kept;
}

}  // namespace zarvo_backend::services::qelmar_project
