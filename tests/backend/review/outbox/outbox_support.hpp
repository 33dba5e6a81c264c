#pragma once
// The outbox routes served on 127.0.0.1 for one signed-in user, with queued rows written
// through the real queue and calls of the seven routes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/auth/auth_test_support.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_outbox_test {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace outbox = zarvo_backend::services::pending_external_action_service;
using platform::Uuid;

class OutboxSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1), ($2)", {pg::uuid(user_), pg::uuid(other_)});
    start_backend(http_limit());
  }
  void TearDown() override { backend_.reset(); }

  // (Re)starts the routes with `limit` as the time-out of an "http_request" action.
  void start_backend(std::chrono::milliseconds limit) {
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.outbound_allow = platform::net::parse_cidr_list("127.0.0.1/32");
    state.outbox_http_timeout = limit;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }

  // The shortened time-out of an "http_request" action.
  static std::chrono::milliseconds http_limit() { return std::chrono::milliseconds(1500); }

  Uuid queue(const std::string& tool, bj::value input, const std::optional<Uuid>& owner = std::nullopt,
             const std::optional<Uuid>& blocker = std::nullopt) const {
    outbox::EnqueueRequest r;
    r.user_id = owner.value_or(user_);
    r.tool_name = tool;
    r.tool_input = std::move(input);
    r.display_summary = "summary of " + tool;
    r.blocked_on_action_id = blocker;
    return outbox::enqueue(pool(), r).action_id;
  }
  static void set_status(const Uuid& id, const std::string& status) {
    pool().exec("UPDATE pending_external_actions SET status = $2 WHERE action_id = $1",
                {pg::uuid(id), pg::text(status)});
  }
  static pg::Row row(const Uuid& id) {
    return pool().exec("SELECT * FROM pending_external_actions WHERE action_id = $1", {pg::uuid(id)}).one();
  }
  static std::string status_of(const Uuid& id) { return row(id).get<std::string>("status"); }

  zarvo_test::HttpAnswer call(const std::string& method, const std::string& tail,
                              const std::optional<std::string>& body = std::nullopt) const {
    const std::string url = backend_->url("/api/orchestration/external-actions" + tail);
    if (!body) return zarvo_test::http_request(method, url);
    return zarvo_test::http_request(method, url, {{"Content-Type", "application/json"}}, body);
  }
  zarvo_test::HttpAnswer approve(const Uuid& id) const { return call("POST", "/" + id.str() + "/approve"); }
  zarvo_test::HttpAnswer bulk(const std::vector<Uuid>& ids, const std::string& action) const {
    bj::array list;
    for (const auto& id : ids) list.emplace_back(id.str());
    return call("POST", "/bulk", bj::serialize(bj::object{{"action_ids", list}, {"action", action}}));
  }
  static bj::value json(const zarvo_test::HttpAnswer& a) { return platform::json::parse_value(a.body); }
  static std::string message(const zarvo_test::HttpAnswer& a) {
    return std::string(json(a).at("error").at("message").as_string());
  }

  const Uuid user_ = Uuid::v4();
  const Uuid other_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

}  // namespace zarvo_outbox_test
