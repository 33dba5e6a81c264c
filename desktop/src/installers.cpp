#include "installers.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/log.hpp"

namespace fs = std::filesystem;

namespace zarvo_desktop {

namespace {

constexpr std::string_view kTarget = "zarvo_desktop";
constexpr std::string_view kPdfiumName = "libpdfium.so";

// The extension folder of a release laid out as <release>/share/postgresql/<major>/extension.
fs::path extension_dir(const fs::path& release) {
  std::error_code ec;
  for (fs::directory_iterator it(release / "share" / "postgresql", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) return it->path() / "extension";
  }
  return release / "share" / "extension";
}

}  // namespace

void install_pgvector_if_needed(const fs::path& pg_base_dir) {
  fs::directory_iterator it(pg_base_dir);  // a listing failure is the error
  std::optional<fs::path> release;
  for (fs::directory_iterator end; it != end; ++it) {
    std::error_code ec;
    if (it->is_symlink(ec) || ec || !it->is_directory(ec) || ec) continue;
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
      release = it->path();
      break;
    }
  }
  if (!release) throw std::runtime_error("PostgreSQL versioned install directory not found under pg_base_dir");
  if (fs::exists(extension_dir(*release) / "vector.control")) {
    platform::log::debug(kTarget, "pgvector already installed at {}", platform::log::quoted(release->string()));
    return;
  }
  throw std::runtime_error("no bundled pgvector archive for this platform");
}

void install_pdfium_if_needed(const fs::path& lib_dir) {
  fs::create_directories(lib_dir);
  const fs::path target = lib_dir / kPdfiumName;
  if (!fs::exists(target)) throw std::runtime_error("no bundled PDFium library for this platform");
  platform::log::debug(kTarget, "Bundled libpdfium already present at {}", platform::log::quoted(target.string()));
  setenv("ZARVO_PDFIUM_LIB", target.c_str(), 1);
}

}  // namespace zarvo_desktop
