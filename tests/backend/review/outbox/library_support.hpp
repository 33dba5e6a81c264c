#pragma once
// The outbox routes beside the default tool registry: an authoring tool called with the approval
// gate queues its write, which the test approves over HTTP; the same tool called without the
// gate writes at once, for comparison.

#include <boost/json.hpp>
#include <string>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "backend/review/outbox/outbox_support.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_outbox_test {

class LibrarySuite : public OutboxSuite {
 protected:
  void SetUp() override {
    OutboxSuite::SetUp();
    conversation_ = conversation_of(user_);
    other_conversation_ = conversation_of(other_);
  }
  static Uuid conversation_of(const Uuid& user) {
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user;
    s.model = "m";
    return zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  zarvo_backend::agent::tool::ToolContext tool_context(const Uuid& user, bool require_approval) const {
    zarvo_backend::agent::tool::ToolContext c;
    c.db = shared_pool();
    c.user_id = user;
    c.session_id = user == user_ ? conversation_ : other_conversation_;
    c.tool_use_id = "toolu_lib";
    c.require_approval = require_approval;
    return c;
  }
  // The tool's answer: "ok: …" or "error: …".
  std::string run(std::string_view tool, const bj::value& args, const Uuid& user, bool approval) const {
    auto result = registry_.execute(tool, args, tool_context(user, approval));
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  // The object the tool answers without the gate, for `user`.
  bj::value direct(std::string_view tool, const bj::value& args, const Uuid& user) const {
    auto text = run(tool, args, user, false);
    EXPECT_EQ(text.substr(0, 4), "ok: ") << tool << " " << bj::serialize(args) << " → " << text;
    if (text.substr(0, 4) != "ok: ") return nullptr;
    return platform::json::parse_value(text.substr(4));
  }
  // The id of the outbox row the tool queues for the test user.
  Uuid queued(std::string_view tool, const bj::value& args, bool approval = true) const {
    auto text = run(tool, args, user_, approval);
    EXPECT_EQ(text.substr(0, 4), "ok: ") << tool << " " << text;
    if (text.substr(0, 4) != "ok: ") return Uuid::v4();
    auto answer = platform::json::parse_value(text.substr(4));
    EXPECT_EQ(answer.at("status"), "pending_approval") << text;
    return *Uuid::parse(std::string_view(answer.at("pending_action_id").as_string()));
  }
  // The outbox row after approving `id` over HTTP.
  bj::object approved(const Uuid& id) const {
    auto a = approve(id);
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    return json(a).at("action").as_object();
  }
  // The result of an approval that must succeed.
  bj::value executed(const Uuid& id) const {
    auto action = approved(id);
    EXPECT_EQ(action["status"], "executed") << bj::serialize(action);
    return action["execution_result"];
  }
  // The failure text of an approval that must fail.
  std::string failed(const Uuid& id) const {
    auto action = approved(id);
    EXPECT_EQ(action["status"], "failed") << bj::serialize(action);
    return action["execution_error"].is_string() ? std::string(action["execution_error"].as_string()) : "";
  }
  // A count of the test user's rows ($1 is the user).
  static std::int64_t count(const std::string& sql, const Uuid& user) {
    return pool().exec(sql, {pg::uuid(user)}).one().get<std::int64_t>(0);
  }
  std::int64_t count(const std::string& sql) const { return count(sql, user_); }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid conversation_;
  Uuid other_conversation_;
};

}  // namespace zarvo_outbox_test
