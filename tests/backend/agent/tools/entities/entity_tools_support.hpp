#pragma once
// The entity tools run through the default tool registry on the suite's database, beside the
// backend router served on 127.0.0.1 (for the approval of what the tools queue), with each test
// acting as a fresh user in a conversation of its own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "backend/entities/api/entity_api_support.hpp"

namespace zarvo_entity_tools_test {

using namespace zarvo_entity_api_test;
using zarvo_backend::agent::registry::ToolRegistry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;

class EntityTools : public EntityApiSuite {
 protected:
  void SetUp() override {
    EntityApiSuite::SetUp();
    registry_ = zarvo_backend::agent::registry::build_default_registry();
  }

  // A chat turn's context: approval required, a session and a tool call id.
  ToolContext ctx(bool require_approval = true) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = caller_;
    c.session_id = session_;
    c.require_approval = require_approval;
    c.tool_use_id = "toolu_7";
    return c;
  }

  ToolResult run(std::string_view tool, const bj::value& args, const ToolContext& c) const {
    return registry_.execute(tool, args, c);
  }
  ToolResult run(std::string_view tool, const bj::value& args) const { return run(tool, args, ctx()); }
  // The text of a call that must succeed.
  std::string ok(std::string_view tool, const bj::value& args, const ToolContext& c) const {
    auto r = run(tool, args, c);
    EXPECT_FALSE(r.is_error()) << tool << ": " << r.content;
    return r.content;
  }
  std::string ok(std::string_view tool, const bj::value& args) const { return ok(tool, args, ctx()); }
  // The text of a call that must fail.
  std::string refused(std::string_view tool, const bj::value& args, const ToolContext& c) const {
    auto r = run(tool, args, c);
    EXPECT_TRUE(r.is_error()) << tool << ": " << r.content;
    return r.content;
  }
  std::string refused(std::string_view tool, const bj::value& args) const {
    return refused(tool, args, ctx());
  }

  // The tool's summary of an oversized answer.
  std::string summary(std::string_view tool, std::string_view body) const {
    return registry_.summarize(tool, body).value_or("(no such tool)");
  }

  static std::string str_of(const bj::value& v) { return std::string(v.as_string()); }
  static bj::object object_of(const std::string& text) {
    return platform::json::parse_value(text).as_object();
  }
  static std::string text_of(const bj::object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
  }

  // A native row written through the row API; its id.
  Uuid native_row(const Uuid& type, const std::string& data) const {
    auto made =
        call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":)" + data + "}");
    EXPECT_EQ(made.status, 201) << made.body;
    return *Uuid::parse(json(made).at("row_id").as_string());
  }

  static std::int64_t count(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }
  std::int64_t pending_changes() const {
    return count("SELECT COUNT(*) FROM pending_entity_changes WHERE user_id = '" + caller_.str() + "'");
  }
  std::int64_t outbox_rows() const {
    return count("SELECT COUNT(*) FROM pending_external_actions WHERE user_id = '" + caller_.str() + "'");
  }
  std::vector<std::string> columns_of(const Uuid& type) const {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT column_name FROM information_schema.columns WHERE table_name = $1 ORDER "
                     "BY ordinal_position",
                     {pg::text(*table_of(type))}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  Uuid session_ = Uuid::v4();
  ToolRegistry registry_;
};

}  // namespace zarvo_entity_tools_test
