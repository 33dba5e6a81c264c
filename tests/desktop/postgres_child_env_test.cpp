// The private PostgreSQL server runs without this process's secrets in its environment:
// when the program runs as root, the server runs as another account, whose other processes
// could read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/postgres_manager.hpp"
#include "startup.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PostgresChild, TheServerEnvironmentHoldsNoKey) {
  zarvo_test::ScopedEnv key("ENCRYPTION_KEY", "key-of-the-vault");
  zarvo_test::ScopedEnv arc("ARC_API_KEY", "arc-secret");
  zarvo_test::TempDir home;
  platform::PostgresManager manager(zarvo_desktop::postgres_settings(home.path, 0, "child_env_pw"));
  manager.setup();
  manager.start();

  std::ifstream pid_file(manager.settings().data_dir / "postmaster.pid");
  std::string pid;
  ASSERT_TRUE(std::getline(pid_file, pid));
  std::ifstream environ_file(fs::path("/proc") / pid / "environ", std::ios::binary);
  std::stringstream environ;
  environ << environ_file.rdbuf();
  const std::string variables = environ.str();
  ASSERT_NE(variables.find("PATH="), std::string::npos) << "the server's environment was read";
  for (const char* secret : {"ENCRYPTION_KEY", "key-of-the-vault", "ARC_API_KEY", "arc-secret"})
    EXPECT_EQ(variables.find(secret), std::string::npos) << secret;
  manager.stop();
}

}  // namespace
