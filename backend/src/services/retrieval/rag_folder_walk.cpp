/*
 * Turns folder and file locations into the form the index stores and compares, and looks at the
 * disk under them. A root sent by a user first becomes plain absolute text in lexical_root;
 * enrolment_root then refuses a path that leads through a link, while lookup_root resolves it.
 * walk_files hands regular files to a callback, and read_bounded, file_state and file_gone examine
 * one location at a time. The functions share no state, and a failed open or stat becomes false,
 * an empty optional, an AppError or a ReadError, except in lookup_root, which falls back to the
 * text path.
 */
#include "services/retrieval/rag_folder_walk.hpp"

#include "error.hpp"
#include "platform/ignore_walk.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::rag_folder_walk {

using error::AppError;

namespace {

const platform::glob::Options kSeparatorRule{.literal_separator = true};

// Quotes a pattern for an error message, escaping quotes and backslashes: a"b\c comes out as
// "a\"b\\c".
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
  // C++ division rounds toward zero, so -1500 ns gives -1 with remainder -500 and is lowered to
  // -2. An exact -2000 has remainder 0 and stays at -2.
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
      // The first bad pattern ends the loop, so a caller gets a matcher with every pattern in it
      // or none at all.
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

bool folder_present(const std::string& root) {
  try {
    return platform::safe_files::stat_path(root).has_value();
  } catch (const platform::safe_files::Failure&) {
    return false;
  }
}

bool walk_files(const std::string& root, bool recursive,
                const std::function<void(const FolderFile&)>& visit) {
  try {
    const auto st = platform::safe_files::stat_path(root);
    // A plain file at the root is refused here, although folder_present would answer true for it.
    if (!st || !st->is_dir) return false;
  } catch (const platform::safe_files::Failure&) {
    return false;  // reached through a link, or not a stored (canonical) root
  }
  platform::ignore_walk::WalkOptions options;
  if (!recursive) options.max_depth = 1;
  // The walk runs outside the try block, so an exception thrown by `visit` is not turned into
  // false here.
  platform::ignore_walk::walk(
      root,
      [&](const platform::ignore_walk::Entry& e) {
        // A link is never followed, wherever it leads; a pipe, socket or device is passed over.
        if (e.kind == platform::ignore_walk::EntryKind::File)
          visit({platform::text::from_utf8_lossy(e.path), platform::text::from_utf8_lossy(e.relative)});
        return true;
      },
      options);
  // True says the root could be walked, not that anything was visited: an empty folder gives true
  // without a single call of `visit`.
  return true;
}

std::string extension_of(std::string_view location) {
  const auto slash = location.rfind('/');
  // The folder part is cut off first, so the dot in "/a.b/README" does not count. "/a.b/Notes.TXT"
  // gives "txt", "x.tar.gz" gives "gz", and ".env" gives "" because its dot is at position 0.
  const std::string_view name = slash == std::string_view::npos ? location : location.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  if (!platform::text::is_valid_utf8(ext)) return {};
  // Changes ASCII letters alone, as lowered does, so both sides of an extension comparison fold
  // the same way and multi-byte characters stay intact.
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
  // The closing slash keeps "/data/docs2/x" out of "/data/docs". The root itself, sent without a
  // slash, is shorter than the prefix and so is not inside.
  const std::string prefix = root_with_slash(root);
  return location.size() >= prefix.size() && location.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::string> lexical_root(std::string_view sent) {
  return platform::safe_files::lexical_path(sent);
}

std::string enrolment_root(std::string_view sent) {
  const auto root = lexical_root(sent);
  if (!root) throw AppError::bad_request("root_path must be an absolute folder path: " + std::string(sent));
  // The open is purely a test; the handle is dropped at once and the kind of failure selects the
  // message.
  try {
    (void)platform::safe_files::open_dir(*root);
  } catch (const platform::safe_files::Failure& f) {
    if (f.is_link()) {
      const auto real = platform::safe_files::canonical(*root);
      throw AppError::bad_request("folder " + *root +
                                  " is reached through a symbolic link; enrol its real location " +
                                  real.value_or("(unreadable)"));
    }
    if (f.is_not_found()) throw AppError::bad_request("folder does not exist: " + *root);
    if (f.code() == ENOTDIR) throw AppError::bad_request("not a folder: " + *root);
    throw AppError::bad_request("folder " + *root + " cannot be opened: " + f.what());
  }
  return *root;
}

std::string lookup_root(std::string_view sent) {
  const auto root = lexical_root(sent);
  // Nothing is rejected here, unlike in enrolment_root: a folder since deleted still yields its
  // text path, so its stored row can be found.
  if (!root) return std::string(sent);
  try {
    (void)platform::safe_files::open_dir(*root);
  } catch (const platform::safe_files::Failure& f) {
    if (f.is_link())
      if (auto real = platform::safe_files::canonical(*root)) return *real;
  }
  return *root;
}

FileRead read_bounded(const std::string& location, std::size_t limit) {
  try {
    const auto file = platform::safe_files::open_regular(location);
    FileRead out;
    // Taken from the open handle, so state and bytes belong to the same file even if the name is
    // replaced meanwhile. A too_large result carries it as well.
    out.state = state_of(file.stat());
    // One byte beyond the limit tells a file that fits exactly from a larger one: with limit 10,
    // 10 bytes are returned, while 11 mean too_large.
    auto bytes = file.read_up_to(limit + 1);
    if (bytes.size() > limit) {
      out.too_large = true;
      return out;
    }
    out.bytes = std::move(bytes);
    return out;
  } catch (const platform::safe_files::Failure& f) {
    throw ReadError(f.code(), f.what());
  }
}

std::optional<FileState> file_state(const std::string& location) {
  try {
    const auto st = platform::safe_files::stat_path(location);
    if (!st || !st->is_regular) return std::nullopt;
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
    // Other failures, such as denied access, do not prove absence. The orphan sweep deletes chunks
    // on a true answer, so they must give false.
    return f.is_not_found() || f.code() == ENOTDIR;
  }
}

}  // namespace zarvo_backend::services::rag_folder_walk
