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

std::vector<std::string> lowered(std::vector<std::string> extensions) {
  for (auto& e : extensions)
    for (auto& c : e)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extensions;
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

std::optional<std::string> lexical_root(std::string_view sent) {
  if (sent.empty() || sent.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < sent.size();) {
    while (i < sent.size() && sent[i] == '/') ++i;
    const std::size_t end = std::min(sent.find('/', i), sent.size());
    const std::string_view segment = sent.substr(i, end - i);
    if (segment == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    i = end;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string enrolment_root(std::string_view sent) {
  const auto root = lexical_root(sent);
  if (!root) throw AppError::bad_request("root_path must be an absolute folder path: " + std::string(sent));
  try {
    (void)platform::safe_files::open_dir(*root);
  } catch (const platform::safe_files::Failure& f) {
    if (f.is_link()) {
      std::error_code ec;
      const std::string real = fs::canonical(*root, ec).string();
      throw AppError::bad_request("folder " + *root +
                                  " is reached through a symbolic link; enrol its real location " +
                                  (ec ? std::string("(unreadable)") : real));
    }
    if (f.is_not_found()) throw AppError::bad_request("folder does not exist: " + *root);
    if (f.code() == ENOTDIR) throw AppError::bad_request("not a folder: " + *root);
    throw AppError::bad_request("folder " + *root + " cannot be opened: " + f.what());
  }
  return *root;
}

std::string lookup_root(std::string_view sent) {
  const auto root = lexical_root(sent);
  if (!root) return std::string(sent);
  try {
    (void)platform::safe_files::open_dir(*root);
  } catch (const platform::safe_files::Failure& f) {
    if (f.is_link()) {
      std::error_code ec;
      const std::string real = fs::canonical(*root, ec).string();
      if (!ec) return real;
    }
  }
  return *root;
}

FileRead read_bounded(const std::string& location, std::size_t limit) {
  std::error_code ec;
  // A link inside an enrolled folder was checked by the walk; the real location is read
  // without following anything further.
  const std::string real = fs::canonical(location, ec).string();
  if (ec) throw ReadError(ec.value(), platform::safe_files::os_error_text(ec.value()));
  const auto parts = platform::safe_files::split_parent(real);
  if (!parts) throw ReadError(EISDIR, platform::safe_files::os_error_text(EISDIR));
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
    throw ReadError(f.code(), f.what());
  }
}

std::optional<FileState> file_state(const std::string& location) {
  // The folders are opened without following a link; the name itself may be a link the walk
  // found leading to a regular file inside the folder.
  const auto parts = platform::safe_files::split_parent(location);
  if (!parts) return std::nullopt;
  try {
    const auto dir = platform::safe_files::open_dir(parts->first);
    const auto st = platform::safe_files::stat_following_at(dir, parts->second);
    if (!st || st->is_dir) return std::nullopt;
    return state_of(*st);
  } catch (const platform::safe_files::Failure&) {
    return std::nullopt;
  }
}

bool file_gone(const std::string& location) {
  const auto parts = platform::safe_files::split_parent(location);
  if (!parts) return false;
  try {
    const auto dir = platform::safe_files::open_dir(parts->first);
    return !platform::safe_files::stat_at(dir, parts->second);
  } catch (const platform::safe_files::Failure& f) {
    return f.is_not_found() || f.code() == ENOTDIR;
  }
}

}  // namespace zarvo_backend::services::rag_folder_walk
