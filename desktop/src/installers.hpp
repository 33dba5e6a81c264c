#pragma once
// Outside software written out at start-up: the PDFium library into the home folder. This
// build does not carry it (there is no stored library for this platform), so it reports an
// error that start-up logs as a warning, unless the file is already in place.

#include <filesystem>

namespace zarvo_desktop {

// Throws std::runtime_error with the text start-up logs.
void install_pdfium_if_needed(const std::filesystem::path& lib_dir);

}  // namespace zarvo_desktop
