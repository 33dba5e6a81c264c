// Runs the built executable end to end: a private PostgreSQL brought up, migrated and
// stopped once, as root and as an unprivileged user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/desktop_process.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace {

// A temporary folder that another user may use too.
struct SharedTempDir : zarvo_test::TempDir {
  // The base has already made the folder. Replacing its mode with 0777 lets the other accounts
  // that some of these tests run the program under enter it and write there.
  SharedTempDir() { fs::permissions(path, fs::perms::all, fs::perm_options::replace); }
};

using zarvo_test::read_file;

// Splits at line feeds and drops them. "a\nb\n" gives two lines, as a final line feed adds no
// empty one, and an empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The search goes on one character after each hit, so overlapping hits are counted too: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The child's environment: `env` over the test's own, without a display.
zarvo_test::EnvChanges changes(const std::map<std::string, std::string>& env) {
  zarvo_test::EnvChanges out(env.begin(), env.end());
  out.emplace_back("DISPLAY", std::nullopt);
  out.emplace_back("WAYLAND_DISPLAY", std::nullopt);
  return out;
}

using zarvo_test::DesktopProcess;

// Reads the whole file again every 50 ms, since the child is still appending to it. The steady
// clock keeps the limit right when the system time is changed. After the limit it returns false,
// and the callers then print what the child wrote.
bool wait_for_text(const fs::path& file, const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Port 0 leaves the choice of a free port to the start, so tests can run side by side; the real
// port is read from the output. NO_COLOR keeps escape codes out of the text being searched. Home
// and logs are separate folders, so a test can clear the logs and keep the database.
std::map<std::string, std::string> env_for(const SharedTempDir& dir) {
  return {{"ZARVO_HOME", (dir.path / "home").string()},
          {"QELMAR_LOG_DIR", (dir.path / "logs").string()},
          {"ZARVO_PG_PORT", "0"},
          {"ZARVO_SERVER_PORT", "0"},
          {"NO_COLOR", "1"}};
}

// One start to "Migrations complete" and a SIGTERM; returns the log file's text.
// Every log file of `dir`, read in one text.
std::string log_text(const fs::path& dir) {
  // Call it after the process has exited, or the last lines may still be missing. The files are
  // joined in whatever order the directory gives them.
  std::string log;
  for (const auto& entry : fs::directory_iterator(dir)) log += read_file(entry.path());
  return log;
}

// Runs one full life of the program: start, a few requests, SIGTERM, exit. It uses EXPECT and not
// ASSERT because a fatal assertion can only stand in a function that returns void; a failure is
// recorded and the log is still returned.
std::string start_and_stop(const SharedTempDir& dir, std::optional<std::string> as_user = std::nullopt) {
  const fs::path out = dir.path / "stdout.txt";
  DesktopProcess desktop(changes(env_for(dir)), {.output = out, .as_user = as_user});
  EXPECT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
      << read_file(out);
  // The API answers on the port it announced, to its own host name only.
  std::smatch m;
  // A named copy, because the match keeps iterators into the text it searched and is still used
  // further down.
  const std::string text = read_file(out);
  if (std::regex_search(text, m, std::regex("API server listening on http://127\\.0\\.0\\.1:(\\d+)"))) {
    const std::string base = "http://127.0.0.1:" + m[1].str();
    auto health = zarvo_test::http_request("GET", base + "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(
        health.body,
        R"({"status":"healthy","database":"connected","version":"0.1.0","min_compatible_version":"0.1.0"})");
    // The connection goes to the same loopback address as before; only the Host header names
    // something else, so the 403 must come from the header.
    EXPECT_EQ(
        zarvo_test::http_request("GET", base + "/health", {{"Host", "rebound.example:" + m[1].str()}}).status,
        403);
    EXPECT_EQ(zarvo_test::http_request("GET", base + "/api/connections").body,
              R"({"connections":[{"id":"default","name":"Local"}],"default":"default"})");
  } else {
    ADD_FAILURE() << "no listening line: " << text;
  }
  desktop.signal(SIGTERM);
  // The exit is awaited before the logs are read, as the lines about stopping the database are
  // among the last ones written.
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(60)), 0) << read_file(out);
  std::string log;
  for (const auto& entry : fs::directory_iterator(dir.path / "logs")) log += read_file(entry.path());
  return log;
}

// Expects the log of exactly one start and stop. Each message is counted, so a repeated step fails
// just like a missing one, and logs of an earlier run have to be removed before the call.
void expect_clean_run(const std::string& log, bool first_start) {
  auto lines = lines_of(log);
  // Fatal, because `front()` of an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(),
              ::testing::HasSubstr("[desktop ]  INFO zarvo_desktop: tracing initialized log_dir="));
  EXPECT_EQ(count(log, "Database ready"), 1);
  EXPECT_EQ(count(log, "Migrations complete"), 1);
  // The database is created once per home folder: the first start logs it and a later one must
  // not.
  EXPECT_EQ(count(log, "Creating database 'zarvo'..."), first_start ? 1 : 0);
  EXPECT_EQ(count(log, "Stopping embedded PostgreSQL..."), 1);
  EXPECT_EQ(count(log, "PostgreSQL stopped"), 1);
  EXPECT_LT(log.find("Database ready"), log.find("Migrations complete"));
  // bwrap is installed with the project's packages: the agent's commands can be sandboxed.
  EXPECT_EQ(count(log, "Agent commands cannot be sandboxed"), 0);
}

TEST(EmbeddedStart, FirstAndSecondStartOnOneHomeFolder) {
  SharedTempDir dir;
  {
    SCOPED_TRACE("first start");
    expect_clean_run(start_and_stop(dir), /*first_start=*/true);
  }
  // Without this the second log text would still hold the first start's lines, and messages
  // expected once would be counted twice.
  fs::remove_all(dir.path / "logs");
  {
    SCOPED_TRACE("second start");
    std::string log = start_and_stop(dir);
    expect_clean_run(log, /*first_start=*/false);
    EXPECT_EQ(count(log, "Installing PostgreSQL"), 0);
  }
  // PostgreSQL removes this file when it shuts down in order, so its absence shows that the server
  // was stopped and not just abandoned.
  EXPECT_FALSE(fs::exists(dir.path / "home" / "data" / "postmaster.pid"));
  // Made at random by the first start, read by the second.
  const auto kept = read_file(dir.path / "home" / "pgpass");
  EXPECT_EQ(kept.size(), 32u);
  EXPECT_NE(kept, "vexa_hostdb");
}

TEST(EmbeddedStart, WithoutBwrapOnThePathTheStartLogsOneWarningNamingTheCause) {
  SharedTempDir dir;
  // A PATH with the shells and no bwrap.
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  // The new PATH holds links to these two shells and nothing else, so a search for bwrap fails
  // even on a machine that has it, while commands that need a shell still find one.
  for (const char* program : {"sh", "bash"}) fs::create_symlink(fs::path("/bin") / program, bin / program);
  auto env = env_for(dir);
  env["PATH"] = bin.string();
  const fs::path out = dir.path / "stdout.txt";
  DesktopProcess desktop(changes(env), {.output = out});
  ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
      << read_file(out);
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(60)), 0) << read_file(out);
  const std::string log = log_text(dir.path / "logs");
  EXPECT_EQ(
      count(log,
            "WARN zarvo_desktop: Agent commands cannot be sandboxed (bwrap (package bubblewrap) was not "
            "found on PATH); every command will wait for approval"),
      1)
      << log;
}

TEST(EmbeddedStart, RunsAsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  SharedTempDir dir;
  // Makes the unprivileged user the owner of the folder, so the start finds the same conditions as
  // in a home of its own.
  ASSERT_EQ(chown(dir.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  expect_clean_run(start_and_stop(dir, "nobody"), /*first_start=*/true);
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "home" / "data").c_str(), &st), 0);
  // The owner of the data folder shows which account really created the cluster; the output alone
  // would not prove the switch of user.
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST(EmbeddedStart, AsRootTheServerAccountEntersPrivateFoldersThroughAnAclEntryOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "only root hands the server to another account";
  if (!fs::exists("/usr/bin/setfacl")) GTEST_SKIP() << "no setfacl";
  SharedTempDir dir;
  const fs::path locked = dir.path / "private";
  fs::create_directories(locked);
  // Mode 0700 shuts out all accounts but the owner. The home folder is placed below this one, so
  // the database server's account cannot reach its data unless the start grants it a way through.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
  auto env = env_for(dir);
  env["ZARVO_HOME"] = (locked / "home").string();
  const fs::path out = dir.path / "stdout.txt";
  {
    DesktopProcess desktop(changes(env), {.output = out});
    ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
        << read_file(out);
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(60)), 0);
  }
  const std::string text = read_file(out);
  EXPECT_THAT(text, ::testing::HasSubstr("Granted the postgres account search permission on " +
                                         locked.string() + " (ACL entry)"));
  struct stat st {};
  ASSERT_EQ(stat(locked.c_str(), &st), 0);
  // Access must come from an entry for one account and not from opening the folder to everybody.
  // The bit for others is the one to test: once a file has an ACL, the group bits in `st_mode`
  // show the mask and not the group's own rights.
  EXPECT_EQ(st.st_mode & S_IXOTH, 0u) << "others gained search permission";
}

// A port held by a listening socket of this test.
struct TakenPort {
  int fd;
  std::uint16_t port;
  // The port field stays 0, so the kernel picks a free port and `getsockname` reads back which
  // one. The address is the loopback one the program uses as well, so its own bind meets this
  // socket. The port stays taken until the object is destroyed, so it has to outlive the process
  // under test.
  TakenPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding alone would not be enough: on Linux a second socket with SO_REUSEADDR may share a
    // port that is bound but not listening.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
      throw std::runtime_error("could not listen");
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~TakenPort() { close(fd); }
};

TEST(EmbeddedStart, ATakenHttpPortEndsTheStartWithTheBindMessage) {
  TakenPort taken;
  SharedTempDir dir;
  auto env = env_for(dir);
  env["ZARVO_SERVER_PORT"] = std::to_string(taken.port);
  const fs::path out = dir.path / "stdout.txt";
  DesktopProcess desktop(changes(env), {.output = out});
  // No signal is sent here; the program has to give up by itself and report it through the exit
  // status.
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(90)), 1);
  std::string text = read_file(out);
  const std::string address = "127.0.0.1:" + std::to_string(taken.port);
  // The expected text stops after the colon, because the system's own error message follows there.
  EXPECT_THAT(text,
              ::testing::HasSubstr("Failed to start embedded server: Failed to bind " + address + ": "));
  EXPECT_THAT(text,
              ::testing::HasSubstr("\nRun `lsof -i :" + std::to_string(taken.port) +
                                   "` to see what's holding the port.\nStop the conflicting process, or "
                                   "override with ZARVO_SERVER_PORT."));
  EXPECT_EQ(count(text, "API server listening on"), 0);
  // A failed HTTP start must not leave a database server running: with no pid file in the data
  // folder, the next start finds nothing in its way.
  EXPECT_FALSE(fs::exists(dir.path / "home" / "data" / "postmaster.pid"));
}

TEST(EmbeddedStart, ATakenDatabasePortEndsTheStartWithStatusOne) {
  TakenPort taken;
  SharedTempDir dir;
  auto env = env_for(dir);
  env["ZARVO_PG_PORT"] = std::to_string(taken.port);
  const fs::path out = dir.path / "stdout.txt";
  DesktopProcess desktop(changes(env), {.output = out});
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(90)), 1);
  std::string text = read_file(out);
  EXPECT_EQ(count(text, "Failed to start embedded server: "), 1) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("Qelmar could not start"));
  EXPECT_THAT(text,
              ::testing::HasSubstr("Details are in the log directory:\n" + (dir.path / "logs").string()));
  // The server that could not bind left no pid file behind for the next start.
  EXPECT_FALSE(fs::exists(dir.path / "home" / "data" / "postmaster.pid"));
}

// The port of the API server from the output, once it announced it; 0 otherwise.
std::uint16_t api_port(const fs::path& out) {
  std::smatch m;
  const std::string text = read_file(out);
  // No listening socket can have port 0, so the value is free to mean "not announced yet". Callers
  // that build an address from the result should check it first.
  if (!std::regex_search(text, m, std::regex("API server listening on http://127\\.0\\.0\\.1:(\\d+)")))
    return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
// Close-on-exec keeps the socket out of programs started later.
int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Limits each read to 30 seconds. Without it a server that stops answering would block a client
  // thread for good, and the join at the end of the test with it.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one answer with a Content-Length body. nullopt when the connection ended before
// its first byte; "partial" when it ended inside the answer.
std::optional<std::pair<int, std::string>> read_answer(int fd, std::string& buffer) {
  // Appends whatever has arrived. A closed connection (0), an error and the receive timeout (both
  // -1) all count as the end of the stream.
  auto fill = [&] {
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (buffer.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) {
      // An empty buffer means the connection closed between two answers, which callers accept. Any
      // byte already received makes it a broken answer, reported with status -1.
      if (buffer.empty()) return std::nullopt;
      return std::pair(-1, std::string("partial head"));
    }
  }
  const auto head_end = buffer.find("\r\n\r\n") + 4;
  const std::string head = buffer.substr(0, head_end);
  std::smatch m;
  // Stays 0 when the header is missing, so such an answer is taken to have no body.
  std::size_t length = 0;
  if (std::regex_search(head, m, std::regex("content-length: (\\d+)", std::regex::icase)))
    length = std::stoul(m[1].str());
  // The read that completed the head may already have brought part of the body. With a head of 80
  // bytes and a length of 20, the loop runs until the buffer holds 100 bytes.
  while (buffer.size() < head_end + length) {
    if (!fill()) return std::pair(-1, std::string("partial body"));
  }
  // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
  const int status = std::stoi(head.substr(9, 3));
  std::string body = buffer.substr(head_end, length);
  // Removes this answer alone. Bytes of a following answer stay for the next call, so the caller
  // has to keep one buffer per connection.
  buffer.erase(0, head_end + length);
  return std::pair(status, body);
}

// Errors end the loop instead of throwing, so a folder that does not exist counts as holding no
// entries.
std::size_t entries_named(const fs::path& dir, std::string_view prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) ++n;
  return n;
}

TEST(EmbeddedStart, ThousandsOfIdleSocketsUnderALowSoftDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr std::size_t kSockets = 5000;
  // The test holds one descriptor per connection; the extra 200 leave room for its files, pipes
  // and HTTP requests.
  if (own.rlim_max < kSockets + 200) GTEST_SKIP() << "the hard descriptor limit is too low for this test";
  rlimit raised = own;
  // A process may raise its soft limit up to the hard one without privileges, so this also works
  // when the test does not run as root.
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  SharedTempDir dir;
  const fs::path out = dir.path / "stdout.txt";
  // The child starts with a soft limit of 1024, far below the 5000 connections to come, so it can
  // hold them only by raising the limit itself.
  DesktopProcess desktop(changes(env_for(dir)), {.output = out, .soft_descriptor_limit = 1024});
  ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
      << read_file(out);
  const std::uint16_t port = api_port(out);
  ASSERT_NE(port, 0);
  const std::string health_url = "http://127.0.0.1:" + std::to_string(port) + "/health";

  std::vector<int> held;
  // Stops as soon as the program dies, so the failure is reported by the two checks after the loop
  // and not by thousands of refused connections.
  for (std::size_t i = 0; i < kSockets && desktop.running(); ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i << " failed";
    held.push_back(fd);
    // A new request after every 500 connections, ten times in all, shows that the server still
    // accepts and answers while the idle ones stay open.
    if ((i + 1) % 500 == 0) {
      auto health = zarvo_test::http_request("GET", health_url);
      EXPECT_EQ(health.status, 200) << "with " << i + 1 << " sockets held";
    }
  }
  EXPECT_TRUE(desktop.running());
  EXPECT_EQ(held.size(), kSockets);
  for (int fd : held) close(fd);
  // The limit belongs to the whole test process, so it is put back for the tests that follow,
  // after the sockets that needed it are closed.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(60)), 0);
  const std::string text = read_file(out);
  EXPECT_THAT(text, ::testing::HasSubstr("Descriptor limit: soft 1024 raised to "));
  EXPECT_THAT(text, ::testing::HasSubstr("Connection cap: "));
}

// Files anywhere under `root` that hold exactly `text`.
std::size_t files_holding(const fs::path& root, const std::string& text) {
  // Compares the complete content, so a file that holds the text among other things is not
  // counted.
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && read_file(it->path()) == text) ++n;
  return n;
}

TEST(EmbeddedStart, AStartKilledDuringInitdbLeavesNothingTheNextStartTrips) {
  SharedTempDir dir;
  const fs::path home = dir.path / "home";
  const fs::path temp = dir.path / "tmp";
  fs::create_directories(temp);
  auto env = env_for(dir);
  // Gives the program a temporary folder of its own, so the search for stray password files looks
  // at nothing but what these starts wrote.
  env["TMPDIR"] = temp.string();
  // Three delays cut initdb off at different stages. All rounds share one home folder, so each
  // start after the first also has to cope with what the killed one before it left.
  for (int delay_ms : {100, 300, 600}) {
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms into initdb");
    const fs::path out = dir.path / ("killed-" + std::to_string(delay_ms) + ".txt");
    DesktopProcess desktop(changes(env), {.output = out});
    // initdb runs from the moment its folder beside the data folder exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Polls every 2 ms, so the delay is counted from close to the moment the folder appears.
    while (!fs::exists(home / "data.initdb") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(home / "data.initdb")) << read_file(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    desktop.kill9();
    // Whatever initdb left, the data folder holds no half cluster.
    EXPECT_FALSE(fs::exists(home / "data" / "PG_VERSION") &&
                 !fs::exists(home / "data" / "base" / "5" / "PG_VERSION"));
    const auto password = read_file(home / "pgpass");
    ASSERT_EQ(password.size(), 32u);
    EXPECT_EQ(files_holding(temp, password), 0u);
  }
  // Drops the logs of the killed starts, since the counts below are meant for the last start
  // alone.
  fs::remove_all(dir.path / "logs");
  std::string log = start_and_stop(dir);
  // Still a first start: none of the killed ones got as far as creating the program's database.
  expect_clean_run(log, /*first_start=*/true);
  // The password stays in `pgpass` alone.
  EXPECT_EQ(entries_named(home, ".initdb-pw-"), 0u);
  const auto password = read_file(home / "pgpass");
  // The single hit is `pgpass` itself; a second one would be a copy left behind somewhere in the
  // home folder.
  EXPECT_EQ(files_holding(home, password), 1u);
  EXPECT_FALSE(fs::exists(home / "data.initdb"));
  EXPECT_EQ(files_holding(temp, password), 0u);
}

TEST(EmbeddedStart, AnIncompleteClusterFromAnOlderStartIsMovedAsideAndKept) {
  SharedTempDir dir;
  const fs::path data = dir.path / "home" / "data";
  // Builds a data folder that looks begun but is no cluster: a version file, and one more file
  // whose content can be recognised afterwards.
  fs::create_directories(data / "global");
  std::ofstream(data / "PG_VERSION") << "15\n";  // what initdb writes first
  std::ofstream(data / "global" / "note") << "kept";
  std::string log = start_and_stop(dir);
  // With the old folder out of the way the start makes a new cluster, so the database is created
  // as on an empty home.
  expect_clean_run(log, /*first_start=*/true);
  EXPECT_THAT(log, ::testing::HasSubstr("held no complete database cluster"));
  EXPECT_EQ(entries_named(dir.path / "home", "data.incomplete-"), 1u);
  for (const auto& e : fs::directory_iterator(dir.path / "home")) {
    // The name has a suffix after the prefix, so the folder is found by searching. The note inside
    // it proves that the old content was moved and not deleted.
    if (e.path().filename().string().starts_with("data.incomplete-")) {
      EXPECT_EQ(read_file(e.path() / "global" / "note"), "kept");
    }
  }
}

TEST(EmbeddedStart, SigtermWithRequestsInFlightStopsTheHttpServerBeforeTheDatabase) {
  SharedTempDir dir;
  const fs::path out = dir.path / "stdout.txt";
  DesktopProcess desktop(changes(env_for(dir)), {.output = out});
  ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
      << read_file(out);
  const std::uint16_t port = api_port(out);
  ASSERT_NE(port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // 50 clients, each sending requests that use the database on one connection, until
  // the connection ends.
  struct Outcome {
    int answers = 0;
    std::vector<std::string> faults;
  };
  // Sized before the threads start and never resized, so each thread can write to its own element
  // without a lock. The counter `answered` is the one value they all change, hence atomic.
  std::vector<Outcome> outcomes(50);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < outcomes.size(); ++c) {
    clients.emplace_back([&, c] {
      Outcome& o = outcomes[c];
      int fd = connect_loopback(port);
      // A client that cannot connect leaves its count at 0, which the check for each client at the
      // end reports.
      if (fd < 0) return;
      const std::string path = c % 2 ? "/health" : "/api/settings/database-stats";
      std::string buffer;
      for (;;) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        // MSG_NOSIGNAL makes a write to a closed connection return an error. Without it the
        // SIGPIPE would end the whole test process, and closed connections are just what this test
        // provokes.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
          break;
        auto answer = read_answer(fd, buffer);
        if (!answer) break;  // closed between answers: fine
        // Also catches the -1 of an answer that was cut off, so a request the server had begun to
        // answer must be answered in full even during the stop.
        if (answer->first != 200) {
          o.faults.push_back(std::to_string(answer->first) + " " + answer->second);
          break;
        }
        ++o.answers;
        ++answered;
      }
      close(fd);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // 500 answers from 50 clients are about ten each, so the signal arrives while they are busy. The
  // deadline keeps a slow machine from waiting forever.
  while (answered < 500 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  desktop.signal(SIGTERM);
  // The outcomes may be read only after the join. The threads end by themselves once the stopping
  // server closes their connections.
  for (auto& t : clients) t.join();
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(60)), 0) << read_file(out);
  for (std::size_t c = 0; c < outcomes.size(); ++c) {
    EXPECT_GT(outcomes[c].answers, 0) << "client " << c;
    EXPECT_THAT(outcomes[c].faults, ::testing::IsEmpty()) << "client " << c;
  }
  std::string log;
  for (const auto& entry : fs::directory_iterator(dir.path / "logs")) log += read_file(entry.path());
  EXPECT_EQ(count(log, "Stopping embedded PostgreSQL..."), 1);
  EXPECT_EQ(count(log, "PostgreSQL stopped"), 1);
  // Requests still being answered need the database, so the HTTP server has to be stopped first.
  // The two counts above guarantee that the database message is there to compare with.
  EXPECT_LT(log.find("Stopping the HTTP server..."), log.find("Stopping embedded PostgreSQL..."));
}

}  // namespace

namespace {

// The first line of a postmaster.pid: the server's pid, or 0.
pid_t postmaster_pid(const fs::path& home) {
  std::ifstream in(home / "data" / "postmaster.pid");
  // Stays 0 when the file is missing or empty. Callers must rule out 0 before they pass the value
  // to `kill`, where 0 means the caller's whole process group.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether the process exists.
    if (kill(pid, 0) != 0) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    // A process that has ended but has not been collected by its parent still answers signal 0, so
    // state Z counts as gone. In "123 (postgres) Z 1" the state stands two characters after the
    // closing bracket. The last bracket is used because a process name may contain brackets
    // itself.
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The watcher process the desktop forked to stop its database server.
pid_t watcher_of(pid_t desktop) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (stat.find("(zarvo-pg-watch)") == std::string::npos || paren == std::string::npos) continue;
    // After the bracketed name come the state and then the parent's pid. Checking the parent tells
    // this desktop's watcher from that of another one running on the same machine.
    std::istringstream rest(stat.substr(paren + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == desktop) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

}  // namespace

TEST(EmbeddedStart, AKillWhileRowsAreWrittenLosesNoAcknowledgedRowAndTheNextStartRuns) {
  enum class Kill { DesktopOnly, DesktopAndDatabase, DesktopAndWatcher };
  const std::vector<std::pair<std::string, Kill>> cases = {
      {"desktop killed alone", Kill::DesktopOnly},
      {"desktop and database server killed", Kill::DesktopAndDatabase},
      {"desktop and its watcher killed, the server left running", Kill::DesktopAndWatcher},
  };
  // One folder serves all three cases, so each later case starts on the data and the leftovers of
  // the crashes before it.
  SharedTempDir dir;
  const fs::path home = dir.path / "home";
  int run = 0;
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    const fs::path out = dir.path / ("run-" + std::to_string(run++) + ".txt");
    DesktopProcess desktop(changes(env_for(dir)), {.output = out});
    ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
        << read_file(out);
    const std::string api = "http://127.0.0.1:" + std::to_string(api_port(out)) + "/api/orchestration";
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    auto type = zarvo_test::http_request(
        "POST", api + "/entity-types", json,
        R"({"name":"Crash )" + std::to_string(run) +
            R"(","field_definitions":[{"name":"title","field_type":"text","required":false}]})");
    ASSERT_EQ(type.status, 201) << type.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(type.body, m, std::regex(R"re("entity_type_id":"([^"]+)")re")));
    const std::string rows_url = api + "/entity-types/" + m[1].str() + "/rows";

    // Four writers; each keeps the ids of the rows whose creation was answered 201.
    std::vector<std::vector<std::string>> acknowledged(4);
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < acknowledged.size(); ++w) {
      writers.emplace_back([&, w] {
        // Has no end of its own: a writer stops at the first request that fails or is not answered
        // with 201, which is how the kill ends it.
        for (int i = 0;; ++i) {
          // An exception that leaves a thread's function would terminate the test process, so a
          // lost connection is caught here.
          try {
            auto answer = zarvo_test::http_request(
                "POST", rows_url, json,
                R"({"data":{"title":"writer )" + std::to_string(w) + " row " + std::to_string(i) + R"("}})");
            std::smatch id;
            if (answer.status != 201 ||
                !std::regex_search(answer.body, id, std::regex(R"re("row_id":"([^"]+)")re")))
              return;
            // Noted only after the 201 has arrived. A row that was stored but whose answer got
            // lost is not counted, so the check is about confirmed rows alone.
            acknowledged[w].push_back(id[1].str());
            ++answered;
          } catch (const std::exception&) {
            return;  // the process is gone
          }
        }
      });
    }
    // The kill comes while the writers are well under way.
    const auto writing = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < 200 && std::chrono::steady_clock::now() < writing)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(answered.load(), 200u) << "the writers were to be under way";
    // Read before the kill, while the file surely belongs to the server of this run.
    const pid_t server = postmaster_pid(home);
    ASSERT_GT(server, 0);
    // The watcher has to die before the desktop; otherwise it would notice the desktop's end and
    // stop the server, and there would be none left running to test.
    if (how == Kill::DesktopAndWatcher) {
      const pid_t watcher = watcher_of(desktop.pid());
      ASSERT_GT(watcher, 0) << "no watcher process";
      kill(watcher, SIGKILL);
    }
    if (how == Kill::DesktopAndDatabase) kill(server, SIGKILL);
    desktop.signal(SIGKILL);
    // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(10)), 128 + SIGKILL);
    for (auto& t : writers) t.join();
    std::size_t total = 0;
    for (const auto& ids : acknowledged) total += ids.size();
    EXPECT_GT(total, 0u);
    if (how == Kill::DesktopOnly) {
      // The watcher stops the server the killed process left.
      EXPECT_TRUE(gone_within(server, std::chrono::seconds(30)));
    }
    if (how == Kill::DesktopAndWatcher) {
      // Confirms the starting point of this case: the old server still runs on the data folder
      // when the next start begins.
      EXPECT_EQ(kill(server, 0), 0) << "the server was stopped without its watcher";
    }

    const auto restart = std::chrono::steady_clock::now();
    const fs::path again = dir.path / ("restart-" + std::to_string(run) + ".txt");
    DesktopProcess second(changes(env_for(dir)), {.output = again});
    ASSERT_TRUE(wait_for_text(again, "Embedded server ready on port ", std::chrono::seconds(30)))
        << read_file(again);
    EXPECT_LT(std::chrono::steady_clock::now() - restart, std::chrono::seconds(30));
    // Only the case that leaves a server running may report stopping one; in the others that
    // message would mean that a stale pid was taken for a live server.
    EXPECT_EQ(count(read_file(again), "Stopped the database server left running by an earlier run"),
              how == Kill::DesktopAndWatcher ? 1 : 0);
    EXPECT_EQ(count(read_file(again), "already running"), 0);
    // The port is chosen anew at each start, so the address of the first process cannot be reused.
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port(again)) + "/api/orchestration";
    std::size_t found = 0;
    for (const auto& ids : acknowledged) {
      for (const auto& id : ids) {
        auto row = zarvo_test::http_request("GET", base + "/rows/" + id);
        EXPECT_EQ(row.status, 200) << id << " " << row.body;
        if (row.status == 200) ++found;
      }
    }
    // Every confirmed row must be found again, whichever processes were killed.
    EXPECT_EQ(found, total);
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0) << read_file(again);
  }
}

TEST(EmbeddedStart, ADatabaseServerKilledAloneIsStartedAgainAndRequestsGoOn) {
  SharedTempDir dir;
  const fs::path out = dir.path / "stdout.txt";
  DesktopProcess desktop(changes(env_for(dir)), {.output = out});
  ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
      << read_file(out);
  const std::string base = "http://127.0.0.1:" + std::to_string(api_port(out));
  const pid_t server = postmaster_pid(dir.path / "home");
  ASSERT_GT(server, 0);
  // Only the database server is hit; the desktop process lives on and has to notice the loss
  // itself.
  ASSERT_EQ(kill(server, SIGKILL), 0);
  // Requests are sent only after this message, so they test the state after the recovery and not
  // the gap before it.
  ASSERT_TRUE(wait_for_text(out, "The database server runs again on port", std::chrono::seconds(60)))
      << read_file(out);
  EXPECT_THAT(read_file(out), ::testing::HasSubstr("The database server stopped unexpectedly (signal 9)"));
  // A different pid shows that a new server process has taken over the data folder.
  EXPECT_NE(postmaster_pid(dir.path / "home"), server);
  // Ten requests in a row must succeed, so a leftover connection to the killed server may not
  // surface as an error.
  for (int i = 0; i < 10; ++i) {
    auto stats = zarvo_test::http_request("GET", base + "/api/settings/database-stats");
    EXPECT_EQ(stats.status, 200) << stats.body;
  }
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(std::chrono::seconds(60)), 0) << read_file(out);
  EXPECT_FALSE(fs::exists(dir.path / "home" / "data" / "postmaster.pid"));
}

TEST(EmbeddedStart, ASecondStartOnOneHomeIsRefusedAtOnceAndTheFirstRunsOn) {
  SharedTempDir dir;
  const fs::path out = dir.path / "first.txt";
  DesktopProcess first(changes(env_for(dir)), {.output = out});
  ASSERT_TRUE(wait_for_text(out, "Embedded server ready on port ", std::chrono::seconds(90)))
      << read_file(out);
  // Kept to show later that the second start neither stopped nor replaced the first one's server.
  const pid_t server = postmaster_pid(dir.path / "home");

  const fs::path second_out = dir.path / "second.txt";
  DesktopProcess second(changes(env_for(dir)), {.output = second_out});
  // Ten seconds, against the 90 allowed for a full start: the refusal has to come early, with
  // status 1.
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(10)), 1);
  const std::string text = read_file(second_out);
  // The message names the process that holds the home folder, so the pid has to be the first one's
  // and not that of the refused start.
  EXPECT_THAT(text, ::testing::HasSubstr("Zarvo is already running with the home folder " +
                                         (dir.path / "home").string() + " (process " +
                                         std::to_string(first.pid()) + ")"));
  EXPECT_EQ(count(text, "Starting PostgreSQL"), 0);

  EXPECT_TRUE(first.running());
  EXPECT_EQ(postmaster_pid(dir.path / "home"), server);
  auto health =
      zarvo_test::http_request("GET", "http://127.0.0.1:" + std::to_string(api_port(out)) + "/health");
  // Asked after the refusal, so it shows that the first program still answers and still reaches
  // its database.
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, ::testing::HasSubstr(R"("database":"connected")"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << read_file(out);
}
