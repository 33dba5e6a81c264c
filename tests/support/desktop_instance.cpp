/*
 * Keeps one program instance's home, database port and password together for the life of the
 * object, so a restart comes back to the same data. start() must run before call() or ok(), which
 * take the address from the process. ok() builds on call(), while database() connects to
 * PostgreSQL directly.
 */
#include "support/desktop_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace zarvo_test {

DesktopInstance::DesktopInstance(std::string password)
    : pg_password(std::move(password)), pg_port(std::to_string(free_port())) {}

void DesktopInstance::start() {
  // The old process must end first: the assignment below would otherwise create the new one while
  // the old still held the home and the database port.
  process.reset();
  process = std::make_unique<DesktopProcess>(
      headless_env(dir.path, {{"ZARVO_PG_PORT", pg_port}, {"ZARVO_PG_PASSWORD", pg_password}}));
  // A failed assertion returns from start() only, so the calling test carries on unless it checks
  // for fatal failures.
  ASSERT_TRUE(process->wait_for_health(std::chrono::minutes(3))) << process->output();
}

HttpAnswer DesktopInstance::call(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (body) headers.push_back({"Content-Type", "application/json"});
  try {
    return http_request(method, process->url(path), headers, body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << method << ' ' << process->url(path) << ": " << e.what();
    return {};
  }
}

boost::json::value DesktopInstance::ok(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& body) const {
  auto answer = call(method, path, body);
  EXPECT_GE(answer.status, 200) << method << ' ' << path << ": " << answer.body;
  EXPECT_LT(answer.status, 300) << method << ' ' << path << ": " << answer.body;
  // An empty body is not JSON, so it is read as null.
  return platform::json::parse_value(answer.body.empty() ? "null" : answer.body);
}

std::shared_ptr<platform::pg::Pool> DesktopInstance::database() const {
  return platform::pg::Pool::connect("postgresql://postgres:" + pg_password + "@127.0.0.1:" + pg_port +
                                     "/zarvo");
}

void DesktopInstance::print_tail(std::string_view name) const {
  if (!process) return;
  const auto out = process->output();
  // With 5000 bytes printing starts at 2000, with 1200 at 0; the size check keeps the unsigned
  // subtraction from wrapping.
  std::cerr << "---- " << name << " (last 3000 bytes)\n"
            << out.substr(out.size() > 3000 ? out.size() - 3000 : 0) << "\n";
}

}  // namespace zarvo_test
