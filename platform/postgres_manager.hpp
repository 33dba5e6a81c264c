#pragma once
// Runs a private PostgreSQL server from a folder of our own: installs a release
// (copied from the machine's PostgreSQL 15 packages), initialises a cluster, starts
// and stops the server, and answers a few questions about it. PostgreSQL refuses to
// run as root, so when this process is root the server's programs run as the
// unprivileged system account "postgres", which then owns the data folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/task.hpp"

namespace platform {

struct PostgresSettings {
  std::filesystem::path installation_dir;  // releases go in <installation_dir>/<version>
  std::filesystem::path data_dir;          // the cluster
  std::filesystem::path password_file;     // the superuser password, written at initialisation
  std::uint16_t port = 5432;               // 0: a free port is chosen at start
  // A port the chosen one must not be: the program's own server's, bound after the database
  // has started (0: none).
  std::uint16_t avoid_port = 0;
  // The superuser password. Empty: the one kept in `password_file`, made at random
  // (kGeneratedPasswordLength characters of [A-Za-z0-9]) by the first setup.
  std::string password;
  // For a cluster that predates `password_file` (its password was a built-in constant).
  std::string legacy_password;
  std::string superuser = "postgres";
  std::string host = "localhost";
  // Where releases come from: the machine's PostgreSQL installation (Debian's layout).
  std::filesystem::path source_lib_dir = "/usr/lib/postgresql/15";
  std::filesystem::path source_share_dir = "/usr/share/postgresql/15";
  std::string system_account = "postgres";
  std::chrono::seconds start_timeout{60};
  std::chrono::seconds stop_timeout{30};
  // End the server when this process ends, however it ends (a kill included): a small
  // watcher process, forked at each start, stops the server when this process's end of a
  // socket pair closes, unless it was told to stand down first (stop, detach).
  bool stop_with_this_process = false;
};

inline constexpr std::size_t kGeneratedPasswordLength = 32;

// A password of `length` characters of [A-Za-z0-9], each drawn uniformly from the system's
// random source.
std::string random_password(std::size_t length = kGeneratedPasswordLength);

class PostgresManager {
 public:
  explicit PostgresManager(PostgresSettings settings);
  // Stops a server that this object started and that still runs. Never deletes data.
  ~PostgresManager();
  PostgresManager(const PostgresManager&) = delete;
  PostgresManager& operator=(const PostgresManager&) = delete;

  // Installs a release when none is installed and initialises the cluster when the
  // data folder holds none. Does nothing on later starts. Throws std::runtime_error.
  void setup();
  // Starts the server and waits until it accepts connections.
  void start();
  // Fast shutdown; waits for the server to exit.
  void stop();
  bool running() const;
  // Leaves a started server running past this object's life (it is no longer stopped
  // on release, nor by the watcher).
  void detach();
  // From now until stop(), a server that exits on its own (killed, crashed) is started
  // again on the same port by a thread of this object's. When it cannot be started again
  // within the start time-out, `on_failure` is called once from that thread with the
  // error's text, and nothing more is tried.
  void keep_running(std::function<void(const std::string&)> on_failure);

  bool database_exists(const std::string& name);
  void create_database(const std::string& name);
  // postgresql://<superuser>:<password>@<host>:<port>/<name>, the password percent-encoded.
  std::string url(const std::string& name) const;

  std::uint16_t port() const { return port_; }
  const PostgresSettings& settings() const { return settings_; }
  // The installed release (<installation_dir>/<version>), after setup.
  const std::filesystem::path& release_dir() const { return release_dir_; }
  std::filesystem::path bin_dir() const;

  // Version text of the release the machine offers ("15.18").
  static std::string available_version(const std::filesystem::path& source_lib_dir);

 private:
  // Settles an empty password: the kept one, the legacy one of an older cluster, or a new one.
  void settle_password();
  void install_release();
  void init_cluster();
  void prepare_permissions();
  void start_locked();
  void start_watcher();
  // Tells the watcher to stand down, and collects it.
  void release_watcher();
  void watch(std::stop_token stop, const std::function<void(const std::string&)>& on_failure);

  PostgresSettings settings_;
  std::filesystem::path release_dir_;
  std::uint16_t port_;
  // The port named among the process's own ports (from the first start until destruction).
  std::uint16_t own_port_ = 0;
  mutable std::mutex mutex_;  // guards server_pid_, watcher_fd_ and watcher_pid_
  pid_t server_pid_ = -1;
  int watcher_fd_ = -1;  // our end of the socket pair the watcher reads
  pid_t watcher_pid_ = -1;
  Task monitor_;  // restarts a server that exited on its own, after keep_running
};

// Copies the spatial extension (PostGIS) of the machine's PostgreSQL into a release that lacks
// it: the libraries and the extension scripts, relative upgrade links kept as links, control
// files that link outside the release replaced by the files they name. Does nothing when the
// machine has no PostGIS or the release has it already. Throws std::filesystem::filesystem_error.
void copy_spatial_extension(const PostgresSettings& settings, const std::filesystem::path& release_dir);

}  // namespace platform
