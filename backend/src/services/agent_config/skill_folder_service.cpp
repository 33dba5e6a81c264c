#include "services/agent_config/skill_folder_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::skill_folder_service {

namespace fs = std::filesystem;
namespace safe_files = platform::safe_files;
using models::skill::AttachmentEntry;
using models::skill::SkillFolderContent;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// An open descriptor, closed on destruction.
struct SkillFd {
  int fd = -1;
  explicit SkillFd(int f) : fd(f) {}
  SkillFd(const SkillFd&) = delete;
  SkillFd& operator=(const SkillFd&) = delete;
  ~SkillFd() {
    if (fd >= 0) ::close(fd);
  }
};

// `path` at or below `folder`, both canonical.
bool lies_in(const fs::path& path, const fs::path& folder, bool strictly) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (f != folder.end()) return false;
  return !strictly || p != path.end();
}

bool under_roots(const fs::path& folder, const SkillRoots& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& r) { return lies_in(folder, r, false); });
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
  SkillFd file(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) throw FolderError(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw FolderError(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FolderError("not a regular file");
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string text;
  std::array<char, 65536> buffer;
  while (true) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FolderError(std::strerror(errno));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxSkillFileBytes)
      throw FolderError("file is larger than " + std::to_string(kMaxSkillFileBytes) + " bytes");
  }
  if (!platform::text::is_valid_utf8(text)) throw FolderError("stream did not contain valid UTF-8");
  return text;
}

safe_files::Dir open_folder(const fs::path& canonical) {
  try {
    return safe_files::open_dir(canonical.string());
  } catch (const safe_files::Failure& e) {
    throw FolderError(std::strerror(e.code()));
  }
}

// The file `name` of the canonical folder; a link is read only when it leads to a file inside
// the folder.
std::string read_in_folder(const fs::path& folder, const std::string& name) {
  auto dir = open_folder(folder);
  std::optional<safe_files::Stat> st;
  try {
    st = safe_files::stat_at(dir, name);
  } catch (const safe_files::Failure& e) {
    throw FolderError(std::strerror(e.code()));
  }
  if (!st) throw FolderError(std::strerror(ENOENT));
  if (!st->is_link) return read_regular_at(dir, name);
  std::error_code ec;
  const auto target = fs::canonical(folder / name, ec);
  if (ec) throw FolderError(std::strerror(ec.value()));
  if (!lies_in(target, folder, true)) throw FolderError("the file links outside the skill folder");
  return read_regular_at(open_folder(target.parent_path()), target.filename().string());
}

std::string_view left_trim(std::string_view text) {
  const auto trimmed = platform::text::trim(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}  // namespace

SkillRoots skill_roots(const fs::path& home, const std::vector<std::string>& project_roots) {
  SkillRoots roots;
  std::vector<fs::path> candidates;
  if (!home.empty()) candidates.push_back(home / ".qelmar" / "skills");
  for (const auto& root : project_roots)
    if (!root.empty() && fs::path(root).is_absolute()) candidates.emplace_back(root);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    auto canonical = fs::canonical(candidate, ec);
    if (!ec && fs::is_directory(canonical, ec)) roots.push_back(std::move(canonical));
  }
  return roots;
}

std::pair<std::optional<std::string>, std::string> split_front_matter(std::string_view text) {
  const auto t = left_trim(text);
  if (!t.starts_with("---")) return {std::nullopt, std::string(text)};
  const auto rest = t.substr(3);
  const auto marker = rest.find("\n---");
  if (marker == std::string_view::npos) return {std::nullopt, std::string(text)};
  const auto front = rest.substr(0, marker);
  std::optional<std::string> description;
  std::size_t start = 0;
  while (start <= front.size()) {
    auto end = front.find('\n', start);
    if (end == std::string_view::npos) end = front.size();
    auto line = front.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::text::trim(line);
    if (line.starts_with("description:")) {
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
  std::error_code ec;
  const auto canonical = fs::canonical(folder, ec);
  if (ec) throw FolderError("Skill '" + skill + "' not found at " + quoted_path(file));
  if (!under_roots(canonical, roots)) throw FolderError("folder is outside the allowed skill folders");
  struct stat st {};
  if (::lstat((canonical / kSkillFile).c_str(), &st) != 0)
    throw FolderError("Skill '" + skill + "' not found at " + quoted_path(file));
  std::string text;
  try {
    text = read_in_folder(canonical, std::string(kSkillFile));
  } catch (const FolderError& e) {
    throw FolderError("Failed to read SKILL.md for '" + skill + "': " + e.what());
  }
  auto [description, body] = split_front_matter(text);
  return {skill, std::move(description), std::move(body), list_attachments(root, name)};
}

bool within_roots(const fs::path& folder, const SkillRoots& roots) {
  std::error_code ec;
  const auto canonical = fs::canonical(folder, ec);
  return !ec && under_roots(canonical, roots);
}

std::vector<AttachmentEntry> list_attachments(const fs::path& root, std::string_view name) {
  std::vector<AttachmentEntry> out;
  std::error_code ec;
  const auto folder = fs::canonical(root / name, ec);
  if (ec) return out;
  std::optional<safe_files::Dir> dir;
  try {
    dir.emplace(safe_files::open_dir(folder.string()));
  } catch (const safe_files::Failure&) {
    return out;
  }
  const int listing_fd = ::dup(dir->fd());
  if (listing_fd < 0) return out;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return out;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string file = entry->d_name;
    if (file == "." || file == ".." || file == kSkillFile) continue;
    struct stat st {};
    if (::fstatat(dir->fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({platform::text::is_valid_utf8(file) ? file : "unknown", infer_kind(folder / file),
                   static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(listing);
  return out;
}

std::string infer_kind(const fs::path& path) {
  const std::string file = path.filename().string();
  if (!platform::text::is_valid_utf8(file)) return "application/octet-stream";
  const auto dot = file.rfind('.');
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
  std::error_code ec;
  const auto canonical = fs::canonical(folder, ec);
  if (ec) throw FolderError(std::strerror(ec.value()));
  if (!under_roots(canonical, roots)) throw FolderError("outside the allowed skill folders");
  return read_in_folder(canonical, std::string(kSkillFile));
}

}  // namespace zarvo_backend::services::skill_folder_service
