#pragma once
// The home folder of the system and what start-up prepares in it.

#include <filesystem>
#include <memory>
#include <string_view>

namespace zarvo_desktop {

// ZARVO_HOME unchanged when set (and valid UTF-8), else the user's home joined with
// ".zarvo". Creates nothing. Throws std::runtime_error("Could not determine home
// directory") when neither exists.
std::filesystem::path zarvo_home();

// Creates pg, data, logs, snapshots and lib under home, with missing parents. The
// first failure is thrown as std::filesystem::filesystem_error.
void ensure_directories(const std::filesystem::path& home);

// This process's hold on a home folder: an exclusive lock on the file home/"zarvo.lock",
// which the kernel releases when the process ends, however it ends.
class HomeLock {
 public:
  explicit HomeLock(int fd) : fd_(fd) {}
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  int fd_;
};

// Takes the home folder for this process and writes its pid into the lock file. Throws
// std::runtime_error naming the running instance when another process holds it.
std::unique_ptr<HomeLock> lock_home(const std::filesystem::path& home);

// Clears data/postmaster.pid before the server starts; call it with the home locked, so no
// other instance runs this data folder. A file naming a process that is gone, or one that
// is not a database server on this data folder (its id was reused), is removed and that
// process is never signalled. A live server on this data folder was left running by an
// earlier run that ended without stopping it: it is stopped (fast shutdown, then immediate
// after a bound). Throws std::runtime_error when that server does not stop, when the
// process cannot be told apart, or when the file cannot be deleted.
void cleanup_stale_pidfile(const std::filesystem::path& data_dir);

// The user's home folder as the platform reports it ($HOME, else the password
// database), or an empty path.
std::filesystem::path user_home_dir();

// Whether a text is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace zarvo_desktop
