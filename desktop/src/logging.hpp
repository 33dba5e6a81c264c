#pragma once
// The log folder and the process-wide logging set-up of the desktop shell.

#include <filesystem>
#include <memory>

#include "platform/log.hpp"

namespace zarvo_desktop {

// The log folder, worked out anew on every call: QELMAR_LOG_DIR unchanged when it is
// set and valid UTF-8 (not created here); else the user's home joined with
// "Library/Logs/Qelmar", created with its parents; else, when there is no home or the
// creation failed, zarvo_home()/"logs", created if possible (a failure is ignored).
std::filesystem::path qelmar_log_dir();

// Installs logging for the whole process: daily files "zarvo-desktop.YYYY-MM-DD.log"
// in qelmar_log_dir() behind the background writer, and standard output (styled
// unless NO_COLOR is non-empty), both filtered by the directives of ZARVO_LOG
// ("info" when unset or unparsable). Then logs "tracing initialized" with log_dir.
// Throws std::runtime_error when the file writer cannot be created or a logger is
// already installed. Releasing the guard writes out the queued lines.
std::unique_ptr<platform::log::WriterGuard> init_tracing();

}  // namespace zarvo_desktop
