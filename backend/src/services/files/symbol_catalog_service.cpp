#include "services/files/symbol_catalog_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/json_record.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::symbol_catalog_service {

ZARVO_JSON_RECORD_IMPL(CatalogSymbol)
ZARVO_JSON_RECORD_IMPL(FileSymbols)
ZARVO_JSON_RECORD_IMPL(SymbolCatalogResponse)

namespace safe = platform::safe_files;

namespace {

// The canonical folder of `requested` when it exists, is a folder and lies under a root.
std::optional<std::string> start_folder(const std::string& requested, const std::vector<std::string>& roots) {
  if (requested.empty() || requested.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(requested.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!platform::path_scope::path_under_any_root(canonical, roots)) return std::nullopt;
  return canonical;
}

struct CatalogEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};

// The folder's entries that are folders or regular files (links are neither), in listing
// order; none when the folder cannot be opened.
std::optional<std::pair<safe::Dir, std::vector<CatalogEntry>>> catalog_entries(const std::string& folder) {
  try {
    auto dir = safe::open_dir(folder);
    int listing = ::dup(dir.fd());
    if (listing < 0) return std::nullopt;
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
      ::close(listing);
      return std::nullopt;
    }
    std::vector<CatalogEntry> entries;
    while (dirent* e = ::readdir(stream)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      entries.push_back({std::string(name), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(stream);
    return std::pair{std::move(dir), std::move(entries)};
  } catch (const safe::Failure&) {
    return std::nullopt;
  }
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::vector<FileSymbols> build_catalog(const std::vector<std::string>& roots,
                                       const std::vector<std::string>& folders, const SymbolSource& source) {
  std::vector<std::string> stack;
  for (const auto& f : folders)
    if (auto start = start_folder(f, roots)) stack.push_back(*start);
  // Depth first: the last requested folder is visited first.
  std::vector<FileSymbols> out;
  std::size_t total = 0;
  while (!stack.empty()) {
    if (out.size() >= kMaxCatalogFiles || total >= kMaxCatalogSymbols) break;
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listed = catalog_entries(folder);
    if (!listed) continue;
    auto& [dir, entries] = *listed;
    for (const auto& entry : entries) {
      // A name that is not UTF-8 counts as empty: never hidden, never a source file.
      const std::string name = platform::text::is_valid_utf8(entry.name) ? entry.name : std::string();
      if (name.starts_with('.')) continue;
      if (entry.is_dir) {
        if (!source.skipped_folder(name)) stack.push_back(joined(folder, entry.name));
        continue;
      }
      const auto dot = name.rfind('.');
      const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
      if (!source.supports(extension)) continue;
      if (entry.size > kMaxCatalogFileBytes) continue;
      std::string text;
      try {
        auto contents = safe::read_regular_at(dir, entry.name, kMaxCatalogFileBytes);
        if (contents.bytes.size() <= kMaxCatalogFileBytes)
          text = platform::text::from_utf8_lossy(contents.bytes);
      } catch (const safe::Failure&) {
        // An unreadable file has no symbols.
      }
      const std::string stem = name.substr(0, dot);
      auto symbols = source.symbols(text, extension, stem);
      if (symbols.empty()) continue;
      FileSymbols file{platform::text::from_utf8_lossy(joined(folder, entry.name)), std::move(symbols)};
      total += file.symbols.size();
      out.push_back(std::move(file));
      if (out.size() >= kMaxCatalogFiles) break;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FileSymbols& a, const FileSymbols& b) { return a.path < b.path; });
  return out;
}

}  // namespace zarvo_backend::services::symbol_catalog_service
