#include "services/files/symbol_catalog_service.hpp"

#include <algorithm>
#include <memory>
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

// A folder to walk: its path and its open descriptor, or its parent's descriptor and its name
// there (opened when the walk comes to it).
struct Pending {
  std::shared_ptr<const safe::Dir> parent;  // none for a requested folder
  std::string name;
  std::string path;
};

// `requested` ("." and ".." resolved as text) when it lies under a root and is a folder reached
// from "/" without following a link.
std::optional<std::string> start_folder(const std::string& requested, const std::vector<std::string>& roots) {
  auto folder = safe::lexical_path(requested);
  if (!folder) return std::nullopt;
  folder = platform::path_scope::below_canonical_root(*folder, roots);
  if (!platform::path_scope::path_under_any_root(*folder, roots)) return std::nullopt;
  try {
    const auto st = safe::stat_path(*folder);
    if (!st || !st->is_dir) return std::nullopt;
  } catch (const safe::Failure&) {
    return std::nullopt;  // a link on the way, or not to be looked at
  }
  return folder;
}

struct CatalogEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};

// The folder's entries that are folders or regular files (links are neither), in listing
// order.
std::vector<CatalogEntry> catalog_entries(const safe::Dir& dir) {
  std::vector<CatalogEntry> entries;
  for (auto& name : safe::list_names(dir)) {
    std::optional<safe::Stat> st;
    try {
      st = safe::stat_at(dir, name);
    } catch (const safe::Failure&) {
    }
    if (!st || (!st->is_dir && !st->is_regular)) continue;
    entries.push_back({std::move(name), st->is_dir, static_cast<std::uint64_t>(st->size)});
  }
  return entries;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::vector<FileSymbols> build_catalog(const std::vector<std::string>& roots,
                                       const std::vector<std::string>& folders, const SymbolSource& source) {
  std::vector<Pending> stack;
  for (const auto& f : folders)
    if (auto start = start_folder(f, roots)) stack.push_back({nullptr, {}, *start});
  // Depth first: the last requested folder is visited first. Every folder below a requested
  // one is opened from its parent's descriptor, so one swapped for a link is never entered.
  std::vector<FileSymbols> out;
  std::size_t total = 0;
  while (!stack.empty()) {
    if (out.size() >= kMaxCatalogFiles || total >= kMaxCatalogSymbols) break;
    Pending next = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<const safe::Dir> dir;
    std::vector<CatalogEntry> entries;
    try {
      dir = std::make_shared<const safe::Dir>(next.parent ? safe::open_subdir_at(*next.parent, next.name)
                                                          : safe::open_dir(next.path));
      entries = catalog_entries(*dir);
    } catch (const safe::Failure&) {
      continue;  // gone, swapped for a link, or unreadable
    }
    const std::string& folder = next.path;
    for (const auto& entry : entries) {
      // A name that is not UTF-8 counts as empty: never hidden, never a source file.
      const std::string name = platform::text::is_valid_utf8(entry.name) ? entry.name : std::string();
      if (name.starts_with('.')) continue;
      if (entry.is_dir) {
        if (!source.skipped_folder(name)) stack.push_back({dir, entry.name, joined(folder, entry.name)});
        continue;
      }
      const auto dot = name.rfind('.');
      const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
      if (!source.supports(extension)) continue;
      if (entry.size > kMaxCatalogFileBytes) continue;
      std::string text;
      try {
        auto contents = safe::read_regular_at(*dir, entry.name, kMaxCatalogFileBytes);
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
