#pragma once
// The code symbols (functions, types, components ...) of the source files below chosen
// folders, for the UI to offer for picking. The walk is depth first and bounded: 200 files
// with symbols, no new folder once 5,000 symbols were collected, files up to 512 KiB. Hidden
// entries, the tool and dependency folders of the project map, and symbolic links are not
// entered, so the walk never leaves the folders it was given.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_backend::services::symbol_catalog_service {

inline constexpr std::size_t kMaxCatalogFiles = 200;
inline constexpr std::size_t kMaxCatalogSymbols = 5000;
inline constexpr std::uint64_t kMaxCatalogFileBytes = 524288;

struct CatalogSymbol {
  std::string name;
  std::string kind;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
};
BOOST_DESCRIBE_STRUCT(CatalogSymbol, (), (name, kind, start_line, end_line))
ZARVO_JSON_RECORD(CatalogSymbol)

// A file with at least one symbol; `path` is the canonical start folder joined with the
// names below it.
struct FileSymbols {
  std::string path;
  std::vector<CatalogSymbol> symbols;
};
BOOST_DESCRIBE_STRUCT(FileSymbols, (), (path, symbols))
ZARVO_JSON_RECORD(FileSymbols)

// The answer of the symbols route.
struct SymbolCatalogResponse {
  std::vector<FileSymbols> files;
};
BOOST_DESCRIBE_STRUCT(SymbolCatalogResponse, (), (files))
ZARVO_JSON_RECORD(SymbolCatalogResponse)

// What the catalogue needs of the code outlines, handed in by its caller: which extensions
// have symbols, the symbols of a text (extension and file stem given), and the tool and
// dependency folders that are not entered.
struct SymbolSource {
  std::function<bool(std::string_view extension)> supports;
  std::function<std::vector<CatalogSymbol>(std::string_view text, std::string_view extension,
                                           std::string_view stem)>
      symbols;
  std::function<bool(std::string_view folder_name)> skipped_folder;
};

// The files with symbols below `folders` (each kept only when it is an existing folder under
// one of `roots`), sorted by path. Never fails: what cannot be read is left out.
std::vector<FileSymbols> build_catalog(const std::vector<std::string>& roots,
                                       const std::vector<std::string>& folders, const SymbolSource& source);

}  // namespace zarvo_backend::services::symbol_catalog_service
