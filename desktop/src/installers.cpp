/*
 * Creates the library folder if needed, requires PDFium to be in it already and publishes its path
 * through ZARVO_PDFIUM_LIB; nothing is copied here.
 */
#include "installers.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/log.hpp"

namespace fs = std::filesystem;

namespace zarvo_desktop {

namespace {

constexpr std::string_view kTarget = "zarvo_desktop";
constexpr std::string_view kPdfiumName = "libpdfium.so";

}  // namespace

void install_pdfium_if_needed(const fs::path& lib_dir) {
  fs::create_directories(lib_dir);
  const fs::path target = lib_dir / kPdfiumName;
  if (!fs::exists(target)) throw std::runtime_error("no bundled PDFium library for this platform");
  platform::log::debug(kTarget, "Bundled libpdfium already present at {}",
                       platform::log::quoted(target.string()));
  // Reached only when the target exists; replaces any value set earlier.
  setenv("ZARVO_PDFIUM_LIB", target.c_str(), 1);
}

}  // namespace zarvo_desktop
