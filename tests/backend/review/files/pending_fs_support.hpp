/*
 * Queues file changes by calling the service directly and settles them over HTTP, so a test sees
 * both ends of the same database row. The propose helpers return the change id that approve puts
 * into its URL, and the small JSON readers take status, reason or message from the answer. Both
 * sides act as user_: the service gets the id as an argument, the backend through the environment.
 * Files must lie under root_, which approve sends as the only write root unless given another
 * body.
 */
#pragma once
// The review routes served on 127.0.0.1 over the suite's database, each test acting as a
// fresh user, with real files in a temporary folder whose canonical path is the write root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/auth/auth_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace zarvo_pending_fs_test {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace service = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;
using zarvo_test::HttpAnswer;

class PendingFsSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    acting_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_ORG_USER_ID", user_.str().c_str());
    // The backend starts after the environment variable is set and is stopped before it is
    // released, so it runs under this test's user throughout.
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
    // canonical needs an existing path, so the temporary folder is resolved first and "/root" is
    // added and created afterwards. Where the temporary folder is reached through a symlink, root_
    // holds the resolved form.
    root_ = fs::canonical(tmp_.path).string() + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The hook is installed through a free function, not on an object of this fixture, so it has
    // to be cleared here or it could reach the next test.
    service::set_before_commit_hook({});
    backend_.reset();
    acting_.reset();
  }

  HttpAnswer call(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt) const {
    if (!body) return zarvo_test::http_request(method, backend_->url(path));
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  // extra goes in just before the closing brace and so must bring its own comma: `,"a":1` gives
  // {"fs_write_roots":["<root_>"],"a":1}.
  std::string roots_body(const std::string& extra = "") const {
    return R"({"fs_write_roots":[")" + root_ + "\"]" + extra + "}";
  }
  // An empty body stands for the default roots. To send a request with no body at all, use call
  // directly.
  HttpAnswer approve(const Uuid& id, const std::string& body = "") const {
    return call("POST", "/api/filesystem/pending-changes/" + id.str() + "/approve",
                body.empty() ? roots_body() : body);
  }
  static bj::object json(const HttpAnswer& answer) {
    return platform::json::parse_value(answer.body).as_object();
  }
  static std::string message(const HttpAnswer& answer) {
    return std::string(json(answer).at("error").at("message").as_string());
  }
  static std::string status_of(const HttpAnswer& answer) {
    return std::string(json(answer).at("status").as_string());
  }
  static std::string reason_of(const HttpAnswer& answer) {
    // The object needs a name here because r refers into it. A null reason becomes "(null)", since
    // as_string would throw on it.
    const auto object = json(answer);
    const auto& r = object.at("failure_reason");
    return r.is_null() ? std::string("(null)") : std::string(r.as_string());
  }

  // A write proposal for `path`: against its current text when the file exists.
  Uuid propose(const std::string& path, const std::string& content, const std::string& source = "agent",
               std::vector<std::string> dirs = {}, std::optional<Uuid> source_id = std::nullopt) const {
    service::WriteProposal p;
    p.path = path;
    p.proposed_content = content;
    if (fs::exists(path)) p.previous_content = zarvo_test::read_file(path);
    p.creates_directories = std::move(dirs);
    p.source_type = source;
    p.source_id = source_id;
    return service::enqueue_write(pool(), user_, p).change_id;
  }
  Uuid propose_move(const std::string& from, const std::string& to, bool hashed = true) const {
    service::MoveProposal p;
    p.path = from;
    p.to_path = to;
    if (hashed) p.previous_sha256 = platform::crypto::sha256_hex(zarvo_test::read_file(from));
    p.source_type = "agent";
    return service::enqueue_move(pool(), user_, p).change_id;
  }
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    return st.st_mode & 07777;
  }
  // Names in `dir` holding `needle`.
  static int leftovers(const std::string& dir, const std::string& needle) {
    // Looks at the folder's direct entries only, by plain substring.
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(needle) != std::string::npos) ++n;
    return n;
  }

  Uuid user_;
  zarvo_test::TempDir tmp_;
  std::string root_;
  std::unique_ptr<zarvo_auth_test::ScopedEnv> acting_;
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_pending_fs_test
