#pragma once
// The database of a started program, reached as the program reaches it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/pg.hpp"

namespace zarvo_test {

// A database of the program's own server (its own one by default), through the port the server
// announced and the home's password.
inline std::shared_ptr<platform::pg::Pool> program_database(const std::filesystem::path& home,
                                                            const std::string& name = "zarvo") {
  namespace pg = platform::pg;
  std::ifstream pid_file(home / "data" / "postmaster.pid");
  std::string line, port;
  for (int i = 0; i < 4 && std::getline(pid_file, line); ++i) port = line;
  std::ifstream password_file(home / "pgpass");
  std::string password;
  std::getline(password_file, password);
  return pg::Pool::connect("postgresql://postgres:" + pg::url_encode(password) + "@127.0.0.1:" + port + "/" +
                           name);
}

}  // namespace zarvo_test
