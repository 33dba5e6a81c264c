#pragma once
// Outside software written out at start-up: the pgvector extension into the installed
// PostgreSQL release, and the PDFium library into the home folder. This build carries
// neither (there is no stored archive for this platform), so each reports an error
// that start-up logs as a warning, unless the files are already in place.

#include <filesystem>

namespace zarvo_desktop {

// Throws std::runtime_error with the text start-up logs.
void install_pgvector_if_needed(const std::filesystem::path& pg_base_dir);
void install_pdfium_if_needed(const std::filesystem::path& lib_dir);

}  // namespace zarvo_desktop
