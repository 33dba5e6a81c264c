#include "services/retrieval/rag_folder_walk.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "error.hpp"
#include "platform/ignore_walk.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::rag_folder_walk {

namespace fs = std::filesystem;
using error::AppError;

namespace {

const platform::glob::Options kSeparatorRule{.literal_separator = true};

std::string glob_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

platform::Timestamp timestamp_of_ns(std::int64_t ns) {
  // Floor division keeps times before 1970 on the right microsecond.
  std::int64_t us = ns / 1000;
  if (ns % 1000 < 0) --us;
  return platform::Timestamp(std::chrono::microseconds(us));
}

FileState state_of(const platform::safe_files::Stat& st) {
  return {timestamp_of_ns(st.mtime_ns), static_cast<std::int64_t>(st.size)};
}

}  // namespace

ExcludeMatcher ExcludeMatcher::strict(const std::vector<std::string>& patterns) {
  ExcludeMatcher m;
  for (const auto& p : patterns) {
    try {
      m.globs_.push_back(platform::glob::Glob::compile(p, kSeparatorRule));
    } catch (const platform::glob::GlobError& e) {
      throw AppError::internal("invalid exclude_glob " + glob_quoted(p) + ": " + e.what());
    }
  }
  return m;
}

ExcludeMatcher ExcludeMatcher::lenient(const std::vector<std::string>& patterns) {
  ExcludeMatcher m;
  for (const auto& p : patterns) {
    try {
      m.globs_.push_back(platform::glob::Glob::compile(p, kSeparatorRule));
    } catch (const platform::glob::GlobError&) {
    }
  }
  return m;
}

bool ExcludeMatcher::matches(std::string_view relative) const {
  if (relative.empty()) return false;
  for (const auto& g : globs_)
    if (g.matches(relative)) return true;
  return false;
}

bool walk_files(const std::string& root, bool recursive,
                const std::function<void(const FolderFile&)>& visit) {
  std::error_code ec;
  const auto root_status = fs::status(root, ec);
  if (ec || !fs::is_directory(root_status)) return false;
  const std::string real_root = fs::canonical(root, ec).string();
  if (ec) return false;
  platform::ignore_walk::WalkOptions options;
  if (!recursive) options.max_depth = 1;
  platform::ignore_walk::walk(
      root,
      [&](const platform::ignore_walk::Entry& e) {
        using platform::ignore_walk::EntryKind;
        if (e.kind == EntryKind::Symlink) {
          std::error_code lec;
          if (!fs::is_regular_file(fs::status(e.path, lec)) || lec) return true;
          const std::string real = fs::canonical(e.path, lec).string();
          if (lec || !lies_inside(real, real_root)) return true;
        } else if (e.kind != EntryKind::File) {
          return true;
        }
        visit({platform::text::from_utf8_lossy(e.path), platform::text::from_utf8_lossy(e.relative)});
        return true;
      },
      options);
  return true;
}

std::string extension_of(std::string_view location) {
  const auto slash = location.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? location : location.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  if (!platform::text::is_valid_utf8(ext)) return {};
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string folder_prefix(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root) + "/";
}

std::string root_with_slash(std::string_view root) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

bool lies_inside(std::string_view location, std::string_view root) {
  const std::string prefix = root_with_slash(root);
  return location.size() >= prefix.size() && location.compare(0, prefix.size(), prefix) == 0;
}

FileRead read_bounded(const std::string& location, std::size_t limit) {
  std::error_code ec;
  // A link inside an enrolled folder was checked by the walk; the real location is read
  // without following anything further.
  const std::string real = fs::canonical(location, ec).string();
  if (ec) throw std::runtime_error(platform::safe_files::os_error_text(ec.value()));
  const auto parts = platform::safe_files::split_parent(real);
  if (!parts) throw std::runtime_error(platform::safe_files::os_error_text(EISDIR));
  try {
    const auto dir = platform::safe_files::open_dir(parts->first);
    auto contents = platform::safe_files::read_regular_at(dir, parts->second, limit);
    FileRead out;
    out.state = state_of(contents.stat);
    if (contents.bytes.size() > limit) {
      out.too_large = true;
      return out;
    }
    out.bytes = std::move(contents.bytes);
    return out;
  } catch (const platform::safe_files::Failure& f) {
    throw std::runtime_error(f.what());
  }
}

std::optional<FileState> file_state(const std::string& location) {
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  platform::safe_files::Stat s;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return state_of(s);
}

}  // namespace zarvo_backend::services::rag_folder_walk
