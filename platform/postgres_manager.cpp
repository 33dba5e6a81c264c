/*
 * Runs a copy of the machine's PostgreSQL as a child process of this one. setup() has to come
 * before start(), because it settles the release folder and the password that start_locked insists
 * on, and leaves a complete cluster in the data folder. start_locked spawns the server, waits
 * until it reports itself ready and, if the settings ask for it, forks a watcher that outlives
 * this process just long enough to stop the server. The monitor thread uses start_locked too, so
 * the server and watcher ids are shared under mutex_. Releases and clusters are built under
 * temporary names and renamed into place, so an interrupted step is not taken for a finished one.
 */
#include "platform/postgres_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/own_ports.hpp"
#include "platform/pg.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr std::string_view kTarget = "platform::postgres_manager";

// Reads errno as it stands, so call it before anything else that may change errno.
std::string errno_text() {
  return std::strerror(errno);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last lines of a text, for error messages.
std::string tail_lines(const std::string& text, int lines) {
  // Walks back one newline per wanted line, after skipping trailing blanks. For "a\nb\nc\n" and 2
  // lines: end is 5, rfind gives 3 and then 1, the cut is "\nb\nc", and dropping the leading
  // newline leaves "b\nc".
  std::size_t pos = text.size();
  while (pos > 0 && (text[pos - 1] == '\n' || text[pos - 1] == ' ')) --pos;
  std::size_t end = pos;
  for (int n = 0; n < lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) {
      pos = 0;
      break;
    }
  }
  std::string out = text.substr(pos, end - pos);
  while (!out.empty() && out.front() == '\n') out.erase(out.begin());
  return out;
}

bool is_root() {
  return geteuid() == 0;
}

// Binds to port 0 so that the kernel picks a port, reads the choice back with getsockname, and
// closes the socket so that the server can bind the port itself.
std::uint16_t free_loopback_port_once() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("could not open a socket to choose a port: " + errno_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = errno_text();
    close(fd);
    throw std::runtime_error("could not choose a free port: " + err);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// A port free now that is not `avoid`: the system hands out a free port it chooses, and the
// one the program's server is about to bind is free until then.
std::uint16_t free_loopback_port(std::uint16_t avoid) {
  for (int attempt = 0;; ++attempt) {
    // At most nine draws: the ninth is returned whatever it is, so the loop ends. An `avoid` of 0
    // matches no bound port, so the first draw is taken.
    const std::uint16_t port = free_loopback_port_once();
    if (port != avoid || attempt == 8) return port;
  }
}

// First folder of dir whose name begins with a digit: an installed release.
std::optional<fs::path> find_release(const fs::path& dir) {
  // With an error code the iterator does not throw: an installation folder that is missing or
  // unreadable simply holds no release. Directory order is unspecified, so with several releases
  // present, which one comes first is not fixed.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder needs the second test to be passed over.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    // The leading digit keeps out the ".partial-<version>" folders that install_release builds in.
    if (!name.empty() && name[0] >= '0' && name[0] <= '9' && fs::exists(it->path() / "bin" / "postgres"))
      return it->path();
  }
  return std::nullopt;
}

// "15.18" gives "15"; a version without a dot comes back whole, since find then returns npos.
std::string major_of(const std::string& version) {
  return version.substr(0, version.find('.'));
}

// lchown changes a link itself and not the file it names, and the iterator does not descend into
// linked folders, so nothing outside root changes owner through a link.
void chown_tree(const fs::path& root, const process::Account& account) {
  if (lchown(root.c_str(), account.uid, account.gid) != 0)
    throw std::runtime_error(
        fmt::format("could not give {} to the {} account: {}", root.string(), account.name, errno_text()));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (lchown(it->path().c_str(), account.uid, account.gid) != 0)
      throw std::runtime_error(fmt::format("could not give {} to the {} account: {}", it->path().string(),
                                           account.name, errno_text()));
  }
}

// Empty means the server's programs run as the current user; an account is returned only when this
// process is root.
std::optional<process::Account> server_account(const PostgresSettings& s) {
  if (!is_root()) return std::nullopt;
  auto account = process::find_account(s.system_account);
  if (!account)
    throw std::runtime_error("PostgreSQL refuses to run as root, and the system account '" +
                             s.system_account + "' that should run it does not exist");
  return account;
}

// Copies what of `from` is missing under `to`: links as links, folders and files; whatever
// exists (a link included) is left as it is.
void copy_missing(const fs::path& from, const fs::path& to) {
  // The iterator yields a folder before its contents, so the parent of each target exists by the
  // time it is needed. Links are tested before folders because is_directory would follow them.
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / entry.path().lexically_relative(from);
    // symlink_status looks at the link itself, so a dangling link counts as present and is kept.
    if (fs::exists(fs::symlink_status(target))) continue;
    if (entry.is_symlink())
      fs::create_symlink(fs::read_symlink(entry.path()), target);
    else if (entry.is_directory())
      fs::create_directories(target);
    else
      fs::copy_file(entry.path(), target);
  }
}

// Names next to the cluster while initdb runs.
constexpr std::string_view kBuildingSuffix = ".initdb";
// init_cluster puts this in front of its mkstemp name and remove_initdb_password_files deletes by
// it, so both must use the same prefix.
constexpr std::string_view kInitdbPasswordPrefix = ".initdb-pw-";

// A cluster that initdb finished: its control file, configuration and the "postgres"
// database, which initdb makes last. A folder initdb was killed in lacks some of them.
bool cluster_complete(const fs::path& data) {
  // A path that cannot be examined counts as missing, because exists returns false on an error.
  std::error_code ec;
  for (const char* entry :
       {"PG_VERSION", "global/pg_control", "postgresql.conf", "pg_hba.conf", "base/5/PG_VERSION"})
    if (!fs::exists(data / entry, ec)) return false;
  return true;
}

// Moves a data folder without a complete cluster out of the way, never deleting it:
// the user may want to look at what is there. An empty folder is just removed.
void set_aside_incomplete_cluster(const fs::path& data) {
  std::error_code ec;
  if (!fs::exists(data, ec)) return;
  // Tested before the rename below, so that an empty folder leaves no ".incomplete" copy behind.
  if (fs::is_directory(data, ec) && fs::is_empty(data, ec)) {
    fs::remove(data);
    return;
  }
  const auto stamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The new name is in the same parent folder, so the rename stays on one file system and moves no
  // data. A folder "pg" set aside at second 1700000000 becomes "pg.incomplete-1700000000", and
  // "pg.incomplete-1700000000-1" if that name is taken.
  fs::path aside = data.parent_path() / fmt::format("{}.incomplete-{}", data.filename().string(), stamp);
  for (int n = 1; fs::exists(aside, ec); ++n)
    aside = data.parent_path() / fmt::format("{}.incomplete-{}-{}", data.filename().string(), stamp, n);
  fs::rename(data, aside);
  log::warn(kTarget,
            "The data folder {} held no complete database cluster (an earlier start was cut short); "
            "moved it to {} and initialising a new cluster",
            data.string(), aside.string());
}

// Removes initdb password files that a killed start left in the folder.
void remove_initdb_password_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kInitdbPasswordPrefix)) {
      // A separate error code, so that one file that cannot be removed does not end the loop,
      // which stops on ec.
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// The watcher: a forked copy of this process that only waits. Between fork and _exit it
// makes async-signal-safe calls only, on values prepared before the fork.
struct WatchPlan {
  pid_t server = -1;
  // A plain array filled before the fork, so the watcher needs no heap allocation to use it.
  char stat_path[64] = {};    // /proc/<server>/stat
  long long start_time = -1;  // the server's start time in clock ticks, -1 when unknown
  long fast_stop_ms = 30000;  // what a fast shutdown gets before an immediate one
};

// The start time of a process from its /proc stat line, -1 when it cannot be read, 0 when
// the process has ended (a zombie). Async-signal-safe.
long long read_start_time(const char* stat_path) {
  int fd = open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // One byte is held back for the terminating zero, which stops the scans below at the end of what
  // was read.
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // "pid (comm) S ppid ...": the name may hold anything, so fields count from the last ')'.
  const char* p = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buf[i] == ')') {
      p = buf + i + 1;
      break;
    }
  }
  if (!p || p[0] != ' ') return -1;
  if (p[1] == 'Z') return 0;
  // The state is field 3; the start time is field 22.
  int field = 2;
  // p starts on the space after ')', with two fields counted. Each space adds one and p then steps
  // past it, so after the twentieth space field is 22 and p rests on the first digit of the start
  // time.
  for (; *p && field < 22; ++p)
    if (*p == ' ') ++field;
  long long value = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    digits = true;
  }
  // Tells a line that ended too early (-1) from a real number.
  return digits ? value : -1;
}

// Whether the watched server still runs: the same process, not one that got its id since.
bool watched_server_runs(const WatchPlan& plan) {
  // EPERM means that the process exists but belongs to another user, so only other errors count as
  // gone.
  if (kill(plan.server, 0) != 0 && errno != EPERM) return false;
  const long long now = read_start_time(plan.stat_path);
  if (now == 0) return false;
  // When either start time is unknown, the id alone decides and the server counts as running. With
  // both known they must match: a server started at tick 5000 is not the process that now has its
  // id and started at 7200.
  return plan.start_time < 0 || now < 0 || now == plan.start_time;
}

void sleep_ms(long ms) {
  // nanosleep writes the time left back into t, so a sleep cut short by a signal goes on with the
  // remainder. 1500 ms becomes 1 s and 500000000 ns.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Polls because the server is a child of the process that forked the watcher, not of the watcher,
// so waitpid cannot be used here.
bool watched_server_gone_within(const WatchPlan& plan, long ms) {
  for (long waited = 0; waited < ms; waited += 20) {
    if (!watched_server_runs(plan)) return true;
    sleep_ms(20);
  }
  // One last look after the final sleep, so a server that ended during it is still seen.
  return !watched_server_runs(plan);
}

// Runs in the forked child and never returns. Blocks on the socket until either a byte arrives,
// which means leave the server alone, or end of file, which means that the process that started
// the server is gone and the server must be stopped.
[[noreturn]] void run_watcher(int fd, const WatchPlan& plan) {
  // Out of our session and process group: signals meant for this process (a terminal's
  // Ctrl-C) are not for the watcher, and nothing of ours stays open in it.
  setsid();
  prctl(PR_SET_NAME, "zarvo-pg-watch", 0, 0, 0);
  // The signal mask is inherited through fork; clearing it keeps signals that the forking thread
  // had blocked from staying blocked here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The socket moves to 3 before 0 to 2 are replaced and everything from 4 up is closed, so it
  // survives both steps whatever number it had.
  if (fd != 3) dup2(fd, 3);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
#ifdef SYS_close_range
  // Descriptors inherited by the fork would otherwise stay open as long as the watcher lives,
  // holding on to files and sockets after the main process has ended. The loop below does the
  // closing when the system call fails or is not known at build time.
  if (syscall(SYS_close_range, 4, ~0U, 0) != 0)
#endif
    for (int i = 4; i < 65536; ++i) close(i);
  char byte;
  for (;;) {
    ssize_t n = read(3, &byte, 1);
    if (n > 0) _exit(0);  // told to stand down
    if (n < 0 && errno == EINTR) continue;
    break;  // our process has ended: its end of the pair closed
  }
  // The server may have ended before or together with the main process; signalling its old id
  // could then hit a stranger.
  if (!watched_server_runs(plan)) _exit(0);
  kill(plan.server, SIGINT);  // fast shutdown, as a clean quit does
  // An immediate shutdown, sent only when the fast one has used up its time.
  if (!watched_server_gone_within(plan, plan.fast_stop_ms)) kill(plan.server, SIGQUIT);
  _exit(0);
}

// Expects the status of a child that has ended, as waitpid gives it without options for stopped
// children.
std::string how_it_ended(int status) {
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

std::string random_password(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 below 256: bytes from it on are drawn again, so every
  // character is equally likely.
  constexpr unsigned kBound = 248;
  std::string out;
  while (out.size() < length) {
    // Each round draws `length` bytes and some are usually rejected, so the outer loop draws again
    // until the password is full.
    for (auto byte : crypto::random_bytes(length)) {
      if (byte >= kBound) continue;
      // Byte 200 gives index 200 % 62 = 14, the letter O.
      out.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

// port_ is read from settings_, not from the parameter that was just moved from; this relies on
// settings_ being declared before port_ in the class.
PostgresManager::PostgresManager(PostgresSettings settings)
    : settings_(std::move(settings)), port_(settings_.port) {
  // Made absolute once, so that a later change of the working directory cannot point these paths
  // elsewhere.
  settings_.installation_dir = fs::absolute(settings_.installation_dir);
  settings_.data_dir = fs::absolute(settings_.data_dir);
  settings_.password_file = fs::absolute(settings_.password_file);
}

PostgresManager::~PostgresManager() {
  try {
    // stop() throws when the server had to be killed, and an exception must not leave a
    // destructor. After detach() it finds no server id and leaves the server alone.
    stop();
  } catch (const std::exception& e) {
    log::warn(kTarget, "Stopping PostgreSQL failed: {}", e.what());
  }
  // Only after stop(), because the server uses the port until then.
  own_ports::remove(own_port_);
  std::lock_guard lock(mutex_);
  // Usually finds nothing left to do; it matters when stop() threw before it reached its own
  // release.
  release_watcher();
}

std::string PostgresManager::available_version(const fs::path& source_lib_dir) {
  auto out = process::run({.argv = {(source_lib_dir / "bin" / "postgres").string(), "--version"}});
  // "postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)"
  auto pos = out.output.find(") ");
  if (out.exit_code != 0 || pos == std::string::npos)
    throw std::runtime_error("could not read the PostgreSQL version: " + out.output);
  // Skips the two characters found, so the rest starts at "15.18 (Debian" and the loop stops at
  // the space after 15.18.
  std::string rest = out.output.substr(pos + 2);
  std::string version;
  for (char c : rest) {
    if ((c >= '0' && c <= '9') || c == '.')
      version.push_back(c);
    else
      break;
  }
  if (version.empty()) throw std::runtime_error("could not read the PostgreSQL version: " + out.output);
  return version;
}

fs::path PostgresManager::bin_dir() const {
  return release_dir_ / "bin";
}

// The order matters. install_release sets release_dir_, where init_cluster finds initdb.
// settle_password must look for an existing cluster before init_cluster makes one, and
// init_cluster needs the password it settles on.
void PostgresManager::setup() {
  fs::create_directories(settings_.installation_dir);
  install_release();
  settle_password();
  init_cluster();
}

// Takes the first password it finds: the one in the settings, the one in the file, the legacy one
// for a complete cluster without a file, and otherwise a new random one.
void PostgresManager::settle_password() {
  if (!settings_.password.empty()) return;
  const fs::path& file = settings_.password_file;
  // O_NOFOLLOW makes the open fail if the file is a symbolic link, and O_NONBLOCK keeps it from
  // hanging on a named pipe.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    std::string text;
    // Only a regular file of at most 4096 bytes is read. Otherwise text stays empty and the check
    // below throws.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
      text.resize(static_cast<std::size_t>(st.st_size));
      const auto n = read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) throw std::runtime_error("the password file " + file.string() + " holds no password");
    settings_.password = std::move(text);
    return;
  }
  // Only a missing file may go on to the cases below. With any other error a password may well
  // exist, and making a new one would not match the cluster.
  if (errno != ENOENT) throw std::runtime_error("could not read " + file.string() + ": " + errno_text());
  // A complete cluster already has its password inside, so a random one made here could not log
  // in.
  if (cluster_complete(settings_.data_dir)) {
    // A cluster made before the password was kept in a file.
    if (settings_.legacy_password.empty())
      throw std::runtime_error("the password file " + file.string() +
                               " is missing; set ZARVO_PG_PASSWORD to the database's password");
    log::warn(kTarget, "{} is missing: using the built-in password of older data folders", file.string());
    settings_.password = settings_.legacy_password;
    return;
  }
  // The first start: the password is made here and written by init_cluster.
  settings_.password = random_password();
}

void PostgresManager::install_release() {
  // An installed release is kept even if the machine now offers another version. The extension is
  // looked at each time, so PostGIS installed on the machine later still reaches this release.
  if (auto found = find_release(settings_.installation_dir)) {
    release_dir_ = *found;
    copy_spatial_extension(settings_, release_dir_);
    return;
  }
  const std::string version = available_version(settings_.source_lib_dir);
  const std::string major = major_of(version);
  const fs::path target = settings_.installation_dir / version;
  // Built under a name no scan takes for a release, then renamed into place, so a
  // copy cut short is never mistaken for an installation.
  const fs::path partial = settings_.installation_dir / (".partial-" + version);
  // Clears what an interrupted copy of the same version left behind.
  fs::remove_all(partial);
  log::info(kTarget, "Installing PostgreSQL {} into {}", version, target.string());
  const auto opts = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::create_directories(partial / "lib" / "postgresql");
  fs::create_directories(partial / "share" / "postgresql");
  // The lib and share trees keep the positions they have relative to each other on the machine,
  // because the PostgreSQL programs find their share folder from their own location.
  fs::copy(settings_.source_lib_dir, partial / "lib" / "postgresql" / major, opts);
  fs::copy(settings_.source_share_dir, partial / "share" / "postgresql" / major, opts);
  // The link is relative, so it still holds after partial is renamed to target; an absolute one
  // would point into the folder that is gone.
  fs::create_directory_symlink(fs::path("lib") / "postgresql" / major / "bin", partial / "bin");
  copy_spatial_extension(settings_, partial);
  fs::rename(partial, target);
  // Set last, so a failed installation leaves release_dir_ empty and start_locked refuses to run.
  release_dir_ = target;
}

void PostgresManager::prepare_permissions() {
  auto account = server_account(settings_);
  if (!account) {
    // PostgreSQL refuses to start on a data folder that is open to other users.
    fs::permissions(settings_.data_dir, fs::perms::owner_all, fs::perm_options::replace);
    return;
  }
  struct stat st {};
  // The owner of the top folder stands for the whole tree, which spares a walk through every file
  // on ordinary starts. It differs when, for example, the cluster was made by another user.
  if (stat(settings_.data_dir.c_str(), &st) == 0 && st.st_uid != account->uid)
    chown_tree(settings_.data_dir, *account);
  fs::permissions(settings_.data_dir, fs::perms::owner_all, fs::perm_options::replace);
  process::grant_search(settings_.data_dir, *account);
  grant_search(release_dir_ / "bin" / "postgres", *account);
}

// Leaves a complete cluster in the data folder, whatever state it was in. A complete one only has
// its permissions set; anything else is moved aside and a new cluster is built beside it and
// renamed into place.
void PostgresManager::init_cluster() {
  const fs::path& data = settings_.data_dir;
  const fs::path home = settings_.password_file.parent_path();
  fs::create_directories(data.parent_path());
  fs::create_directories(home);
  remove_initdb_password_files(home);  // left by a start that was killed during initdb
  if (cluster_complete(data)) {
    prepare_permissions();
    return;
  }
  set_aside_incomplete_cluster(data);

  // The password file: the superuser password alone, owner-only, never rewritten.
  if (!fs::exists(settings_.password_file)) {
    // O_EXCL refuses to write over a file or through a link that appeared since the check. When an
    // interrupted setup left the file and the settings name no password, settle_password has read
    // it, so the new cluster gets the password that the file holds.
    int fd = open(settings_.password_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      throw std::runtime_error("could not write " + settings_.password_file.string() + ": " + errno_text());
    bool ok = write(fd, settings_.password.data(), settings_.password.size()) ==
              static_cast<ssize_t>(settings_.password.size());
    close(fd);
    if (!ok) throw std::runtime_error("could not write " + settings_.password_file.string());
  }
  auto account = server_account(settings_);

  // initdb writes into a sibling folder that becomes the cluster only once it is
  // complete: a start cut short leaves no half cluster where the data belongs. What a
  // killed earlier attempt left there never held data.
  const fs::path building = data.parent_path() / (data.filename().string() + std::string(kBuildingSuffix));
  fs::remove_all(building);
  // initdb accepts an existing folder as long as it is empty, so its owner and mode can be set
  // first.
  fs::create_directory(building);
  // Removes the half-built folder when anything below throws; keep is set once the folder has
  // become the cluster.
  struct RemoveOnFailure {
    fs::path dir;
    bool keep = false;
    ~RemoveOnFailure() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } building_guard{building};
  fs::permissions(building, fs::perms::owner_all, fs::perm_options::replace);
  if (account) {
    // initdb runs as this account and must be able to write here.
    if (chown(building.c_str(), account->uid, account->gid) != 0)
      throw std::runtime_error("could not give " + building.string() +
                               " to the server account: " + errno_text());
    grant_search(building, *account);
  }

  // initdb reads the password from a file: a private one in the home folder, removed
  // on every way out (and by the next start after a kill).
  std::string pw_name = (home / (std::string(kInitdbPasswordPrefix) + "XXXXXX")).string();
  // mkstemp replaces the XXXXXX in pw_name itself, so the path must be taken from pw_name after
  // this call.
  int pw_fd = mkstemp(pw_name.data());
  if (pw_fd < 0) throw std::runtime_error("could not write the initdb password file: " + errno_text());
  const fs::path pwfile(pw_name);
  struct RemoveFile {
    fs::path path;
    ~RemoveFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } pw_guard{pwfile};
  {
    bool ok =
        fchmod(pw_fd, 0600) == 0 && write(pw_fd, settings_.password.data(), settings_.password.size()) ==
                                        static_cast<ssize_t>(settings_.password.size());
    // The file is readable by its owner only, so as root it has to be handed to the account that
    // initdb runs as. The lasting password file is not handed over, which is why initdb gets a
    // copy.
    if (account && fchown(pw_fd, account->uid, account->gid) != 0) ok = false;
    close(pw_fd);
    if (!ok) throw std::runtime_error("could not write the initdb password file: " + errno_text());
  }

  auto out = process::run(
      {.argv = {(bin_dir() / "initdb").string(), "-D", building.string(), "-U", settings_.superuser,
                "--auth=scram-sha-256", "--pwfile=" + pwfile.string(), "-E", "UTF8", "--locale=C.UTF-8"},
       .run_as = account});
  if (out.exit_code != 0)
    throw std::runtime_error("initdb failed (exit status " + std::to_string(out.exit_code) +
                             "): " + tail_lines(out.output, 6));
  // The data path is free by now, since set_aside_incomplete_cluster moved or removed what was
  // there. Both names share a parent, so the folder appears there in one step.
  fs::rename(building, data);
  building_guard.keep = true;
  prepare_permissions();
}

void PostgresManager::start() {
  std::lock_guard lock(mutex_);
  start_locked();
}

// The caller must hold mutex_; start() and the monitor thread both come through here.
void PostgresManager::start_locked() {
  if (release_dir_.empty()) throw std::runtime_error("PostgreSQL is not set up");
  if (settings_.password.empty()) throw std::runtime_error("PostgreSQL's password is not settled");
  // The port is chosen once and then kept in port_, so a server that is started again keeps the
  // address that earlier url() results name.
  if (settings_.port == 0 && port_ == 0) port_ = free_loopback_port(settings_.avoid_port);
  // A restart on the same port leaves the registration alone.
  if (own_port_ != port_) {
    own_ports::remove(own_port_);
    own_port_ = port_;
    own_ports::add(own_port_);
  }
  auto account = server_account(settings_);

  const fs::path log_path = settings_.data_dir / "start.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("could not open " + log_path.string() + ": " + errno_text());
  if (account && fchown(log_fd, account->uid, account->gid) != 0) {
    close(log_fd);
    throw std::runtime_error("could not give " + log_path.string() +
                             " to the server account: " + errno_text());
  }
  // Marks where this attempt's output begins, as the log is appended to across starts.
  const auto log_offset = lseek(log_fd, 0, SEEK_END);

  pid_t pid;
  try {
    pid = process::spawn({.argv = {(bin_dir() / "postgres").string(), "-D", settings_.data_dir.string(), "-p",
                                   std::to_string(port_), "-c", "listen_addresses=localhost", "-c",
                                   "unix_socket_directories="},
                          .run_as = account,
                          .output_fd = log_fd});
  } catch (...) {
    close(log_fd);
    throw;
  }
  close(log_fd);

  const auto deadline = std::chrono::steady_clock::now() + settings_.start_timeout;
  const fs::path pidfile = settings_.data_dir / "postmaster.pid";
  for (;;) {
    int status = 0;
    // Checked before the pid file, so that a server that exits early is reported at once and not
    // after the time-out. This call also collects the child.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::string log = read_file(log_path);
      // Quotes only this attempt: if the log held 5000 bytes before and holds 5300 now, the
      // message is taken from the last 300.
      log = log.size() > static_cast<std::size_t>(log_offset) ? log.substr(log_offset) : std::string();
      throw std::runtime_error("PostgreSQL did not start (" + how_it_ended(status) +
                               "): " + tail_lines(log, 4));
    }
    std::ifstream in(pidfile);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // The first line of postmaster.pid is the server's process id and the eighth its state.
    // Comparing the id rejects a file left by an earlier server, and the count rejects one that is
    // still being written.
    if (lines.size() >= 8 && lines[0] == std::to_string(pid)) {
      std::string state = lines[7];
      while (!state.empty() && state.back() == ' ') state.pop_back();
      if (state.find("ready") != std::string::npos) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The wait after the signal collects the child, so a start that timed out leaves no process
      // behind.
      kill(pid, SIGQUIT);
      waitpid(pid, &status, 0);
      throw std::runtime_error("PostgreSQL did not become ready within " +
                               std::to_string(settings_.start_timeout.count()) + " seconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Recorded only once the server is ready; the failures above have already collected their child.
  // start_watcher reads this id, so it comes after.
  server_pid_ = pid;
  if (settings_.stop_with_this_process) start_watcher();
}

// The caller holds mutex_. A failure here is only logged, and the server then runs without a
// watcher.
void PostgresManager::start_watcher() {
  release_watcher();
  WatchPlan plan;
  plan.server = server_pid_;
  const std::string stat_path = fmt::format("/proc/{}/stat", server_pid_);
  std::snprintf(plan.stat_path, sizeof plan.stat_path, "%s", stat_path.c_str());
  // Read while the server is known to be ours, so the watcher can later tell it from another
  // process given the same id.
  plan.start_time = read_start_time(plan.stat_path);
  plan.fast_stop_ms = static_cast<long>(std::chrono::milliseconds(settings_.stop_timeout).count());
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    log::warn(kTarget, "Could not start the watcher that stops PostgreSQL if this process is killed: {}",
              errno_text());
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The watcher must not hold this end itself, or it would never see end of file when the main
    // process dies.
    close(fds[0]);
    run_watcher(fds[1], plan);
  }
  // Only the watcher keeps its end; this process needs just the one it writes to.
  close(fds[1]);
  if (pid < 0) {
    log::warn(kTarget, "Could not start the watcher that stops PostgreSQL if this process is killed: {}",
              errno_text());
    close(fds[0]);
    return;
  }
  watcher_fd_ = fds[0];
  watcher_pid_ = pid;
}

// The caller holds mutex_. The byte must go out before the close, because a bare close looks to
// the watcher like the death of this process and would make it stop the server. Its value does not
// matter, as run_watcher acts on any byte.
void PostgresManager::release_watcher() {
  if (watcher_fd_ < 0) return;
  const char stand_down = 's';
  (void)!send(watcher_fd_, &stand_down, 1, MSG_NOSIGNAL);
  close(watcher_fd_);
  watcher_fd_ = -1;
  int status = 0;
  // The watcher exits as soon as it reads the byte; waiting for it leaves no zombie.
  while (waitpid(watcher_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  watcher_pid_ = -1;
}

void PostgresManager::detach() {
  std::lock_guard lock(mutex_);
  release_watcher();
  // Without an id, stop() and the destructor leave the server alone, and the monitor thread has
  // nothing to watch.
  server_pid_ = -1;
}

bool PostgresManager::running() const {
  std::lock_guard lock(mutex_);
  return server_pid_ > 0 && kill(server_pid_, 0) == 0;
}

void PostgresManager::keep_running(std::function<void(const std::string&)> on_failure) {
  // The lambda owns the callback, because watch takes it only by reference.
  monitor_ =
      Task([this, on_failure = std::move(on_failure)](std::stop_token stop) { watch(stop, on_failure); });
}

void PostgresManager::watch(std::stop_token stop, const std::function<void(const std::string&)>& on_failure) {
  std::mutex sleep_mutex;
  std::condition_variable_any wake;
  // The predicate is always false, so the wait ends when the time is up or at once on a stop
  // request.
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock l(sleep_mutex);
    wake.wait_for(l, stop, d, [] { return false; });
  };
  while (!stop.stop_requested()) {
    pause(std::chrono::milliseconds(200));
    std::unique_lock lock(mutex_);
    // Looked at again under the lock, since detach() or a stop request may have come during the
    // pause.
    if (stop.stop_requested() || server_pid_ <= 0) continue;
    int status = 0;
    if (waitpid(server_pid_, &status, WNOHANG) != server_pid_) continue;
    // The child has been collected, so its id may go to another process and must not be signalled
    // again.
    server_pid_ = -1;
    // The old watcher still holds the dead server's id; start_locked forks a new one for the new
    // server.
    release_watcher();
    log::error(kTarget, "The database server stopped unexpectedly ({}); starting it again",
               how_it_ended(status));
    // Looked at only after a failed try, so there is at least one try however short the time-out
    // is.
    const auto deadline = std::chrono::steady_clock::now() + settings_.start_timeout;
    for (;;) {
      try {
        start_locked();
        log::warn(kTarget, "The database server runs again on port {}", port_);
        break;
      } catch (const std::exception& e) {
        if (std::chrono::steady_clock::now() >= deadline) {
          // The callback runs without the lock, so it may call methods that take mutex_. It runs
          // on the thread that stop() joins, so it must not call stop().
          lock.unlock();
          on_failure(e.what());
          return;
        }
        // The old server's sessions may still be ending.
        log::warn(kTarget, "Starting the database server again failed, trying again: {}", e.what());
      }
      // Released during the pause, so that other callers are not held up for a second between
      // tries.
      lock.unlock();
      pause(std::chrono::seconds(1));
      if (stop.stop_requested()) return;
      lock.lock();
    }
  }
}

void PostgresManager::stop() {
  // The monitor goes first, or it could take the shutdown for a crash and start the server again.
  // It is joined before mutex_ is taken, because the thread needs that lock to finish.
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  std::lock_guard lock(mutex_);
  release_watcher();
  if (server_pid_ <= 0) return;
  const pid_t pid = server_pid_;
  // Cleared before the signals, so that a later stop(), such as the destructor's, returns early
  // even when this one throws.
  server_pid_ = -1;
  auto wait_for = [pid](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      // ECHILD means that there is no such child left to wait for, which counts as stopped.
      if (r == pid || (r < 0 && errno == ECHILD)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  kill(pid, SIGINT);  // fast shutdown
  if (wait_for(settings_.stop_timeout)) return;
  kill(pid, SIGQUIT);  // immediate shutdown
  if (wait_for(std::chrono::seconds(5))) return;
  kill(pid, SIGKILL);
  wait_for(std::chrono::seconds(5));
  // Thrown even when the kill worked, because the caller should know that the server had no
  // orderly shutdown.
  throw std::runtime_error("PostgreSQL did not stop in time and was killed");
}

bool PostgresManager::database_exists(const std::string& name) {
  // Connects to the "postgres" database, which initdb creates, so this works before any other
  // database exists.
  auto conn = pg::Connection::connect(url("postgres"));
  auto row = conn->exec("SELECT COUNT(*) FROM pg_database WHERE datname = $1", {pg::text(name)}).one();
  return row.get<std::int64_t>(0) == 1;
}

void PostgresManager::create_database(const std::string& name) {
  auto conn = pg::Connection::connect(url("postgres"));
  // CREATE DATABASE takes no bound parameters, so the name goes into the text as a quoted
  // identifier.
  conn->exec("CREATE DATABASE " + pg::quote_ident(name));
}

std::string PostgresManager::url(const std::string& name) const {
  // Uses port_ and not settings_.port, which stays 0 when the port is chosen at start.
  return fmt::format("postgresql://{}:{}@{}:{}/{}", pg::url_encode(settings_.superuser),
                     pg::url_encode(settings_.password), settings_.host, port_, pg::url_encode(name));
}

void copy_spatial_extension(const PostgresSettings& s, const fs::path& release_dir) {
  const fs::path source_extension = s.source_share_dir / "extension";
  if (!fs::exists(source_extension / "postgis.control")) return;
  // "/usr/lib/postgresql/15" gives "15". This must equal the major version that install_release
  // names its folders by, and the path must not end in a slash, which would make the name empty.
  const std::string major = s.source_lib_dir.filename().string();
  const fs::path lib = release_dir / "lib" / "postgresql" / major;
  const fs::path share = release_dir / "share" / "postgresql" / major;
  const fs::path control = share / "extension" / "postgis.control";
  // Both must be there: a control file that is still a link shows that the loop at the end has not
  // yet replaced it, so an interrupted copy is taken up again.
  if (fs::exists(lib / "lib" / "postgis-3.so") && fs::is_regular_file(fs::symlink_status(control))) return;
  log::info(kTarget, "Copying PostGIS into {}", release_dir.string());
  copy_missing(s.source_lib_dir / "lib", lib / "lib");
  copy_missing(s.source_share_dir, share);
  for (const auto& entry : fs::directory_iterator(share / "extension")) {
    // Relative links, which copy_missing kept as they were, stay links; absolute ones lead out of
    // the release and are replaced.
    if (!entry.is_symlink() || !fs::read_symlink(entry.path()).is_absolute()) continue;
    const fs::path temporary = entry.path().string() + ".partial";
    // Copied beside the link and renamed over it, which replaces the link itself. Copying straight
    // to the link's path would write to the file it points to.
    fs::copy_file(fs::canonical(entry.path()), temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, entry.path());
  }
}

}  // namespace platform
