#pragma once
// One running instance of the built program on a home and a database port of its own, and the
// calls its user makes, for tests that run two of them side by side:
//   zarvo_test::DesktopInstance a("a-password");
//   a.start();
//   auto types = a.ok("GET", "/api/orchestration/entity-types");

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/desktop_process.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_test {

struct DesktopInstance {
  explicit DesktopInstance(std::string pg_password);

  TempDir dir{TempDir::InMemory{}};
  std::string pg_password;
  std::string pg_port;
  std::unique_ptr<DesktopProcess> process;

  // (Re)starts the program on its home and port; a fatal test failure when it is not healthy
  // within three minutes.
  void start();
  // A failed connection is a test failure with an empty answer.
  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt) const;
  // The answer's JSON; a status outside 2xx is a test failure.
  boost::json::value ok(const std::string& method, const std::string& path,
                        const std::optional<std::string>& body = std::nullopt) const;
  // A pool on the instance's own database.
  std::shared_ptr<platform::pg::Pool> database() const;
  // The last 3000 bytes of the program's output on standard error, under "---- <name>".
  void print_tail(std::string_view name) const;
};

}  // namespace zarvo_test
