#pragma once
// A private PostgreSQL server in a temporary folder with one migrated database "bench", for the
// benchmarks that measure statements against a real server, and pgbench run on that database.

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "startup.hpp"

namespace zarvo_bench {

struct BenchServer {
  std::filesystem::path home;
  std::unique_ptr<platform::PostgresManager> manager;
  std::shared_ptr<platform::pg::Pool> pool;
  std::string url;

  // The folder is /tmp/zarvo-bench-<name>-XXXXXX, removed with the server.
  explicit BenchServer(const std::string& name) {
    std::string tmpl = "/tmp/zarvo-bench-" + name + "-XXXXXX";
    home = mkdtemp(tmpl.data());
    std::filesystem::permissions(home, std::filesystem::perms::all, std::filesystem::perm_options::replace);
    manager = std::make_unique<platform::PostgresManager>(zarvo_desktop::postgres_settings(home, 0, "bench"));
    manager->setup();
    manager->start();
    manager->create_database("bench");
    url = manager->url("bench");
    pool = platform::pg::Pool::connect(url);
    zarvo_desktop::migrate(*pool);
  }
  ~BenchServer() {
    pool->close();
    manager.reset();
    std::filesystem::remove_all(home);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  // Transactions per second of pgbench running `script` for `seconds` (extended protocol, one
  // client); 0 when pgbench cannot be run.
  double pgbench(const std::string& script, int seconds) const {
    const auto file = home / "script.sql";
    std::ofstream(file) << script;
    const std::string command = "pgbench -n -M extended -c 1 -T " + std::to_string(seconds) + " -f " +
                                file.string() + " '" + url + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return 0;
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, out)) text += buf;
    pclose(out);
    const auto at = text.find("tps = ");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + 6));
  }
};

}  // namespace zarvo_bench
