#pragma once
// The home folder of the system and what start-up prepares in it.

#include <filesystem>

namespace zarvo_desktop {

// ZARVO_HOME unchanged when set (and valid UTF-8), else the user's home joined with
// ".zarvo". Creates nothing. Throws std::runtime_error("Could not determine home
// directory") when neither exists.
std::filesystem::path zarvo_home();

// Creates pg, data, logs, snapshots and lib under home, with missing parents. The
// first failure is thrown as std::filesystem::filesystem_error.
void ensure_directories(const std::filesystem::path& home);

// Removes data/postmaster.pid when the process it names is gone. Throws
// std::runtime_error when a live process holds it or the file cannot be deleted.
void cleanup_stale_pidfile(const std::filesystem::path& data_dir);

// The user's home folder as the platform reports it ($HOME, else the password
// database), or an empty path.
std::filesystem::path user_home_dir();

// Whether a text is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace zarvo_desktop
