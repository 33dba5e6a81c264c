/*
 * Runs file tools the way an agent call does and lets a test look at both the reply and the queued
 * change. SetUp prepares the user, the folder and the registry; a test then passes JSON arguments
 * and a context to run, and takes the reply apart with object_of and text_of. What was staged is
 * looked up with change or pending_of, through the pending-change service. user_, session_ and
 * root_ tie these steps together, so a derived fixture must call this SetUp before adding its own
 * tools.
 */
#pragma once
// The file tools run through a ToolRegistry on the suite's database, each test acting as a
// fresh user in a conversation of its own, with real files in a temporary folder whose
// canonical path is the only read and write root.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/code/code_outline.hpp"
#include "agent/registry.hpp"
#include "agent/tools/file_edits/discard_pending_change.hpp"
#include "agent/tools/file_edits/edit_file.hpp"
#include "agent/tools/file_edits/line_edit.hpp"
#include "agent/tools/file_edits/move_file.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/file_edits/write_file.hpp"
#include "agent/tools/files/read_change_log.hpp"
#include "agent/tools/files/read_file.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace zarvo_file_tools_test {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace tools = zarvo_backend::agent::tools;
namespace service = zarvo_backend::services::pending_filesystem_change_service;
using platform::Uuid;
using zarvo_backend::agent::registry::ToolRegistry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_backend::agent::types::RecoveryHint;

class FileTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    // canonical needs an existing path, so it is applied to the temporary folder and not to
    // "root". Resolving links here keeps the paths that tests build equal to resolved ones. The
    // subfolder leaves space beside it for files outside the allowed roots.
    root_ = fs::canonical(tmp_.path).string() + "/root";
    fs::create_directories(root_);
    registry_.register_tool(std::make_unique<tools::write_file::WriteFileTool>());
    registry_.register_tool(std::make_unique<tools::edit_file::EditFileTool>());
    registry_.register_tool(std::make_unique<tools::line_edit::InsertLinesTool>());
    registry_.register_tool(std::make_unique<tools::line_edit::DeleteLinesTool>());
    registry_.register_tool(std::make_unique<tools::move_file::MoveFileTool>());
    registry_.register_tool(std::make_unique<tools::read_file::ReadFileTool>());
    registry_.register_tool(std::make_unique<tools::discard_pending_change::DiscardPendingChangeTool>());
    registry_.register_tool(std::make_unique<tools::read_change_log::ReadChangeLogTool>());
  }

  // By default a write is queued for approval; passing true turns on auto-approve. Each call
  // returns a new value, so a test can change the session or the roots without affecting other
  // calls.
  ToolContext ctx(bool auto_approve = false) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.session_id = session_;
    c.read_roots = {root_};
    c.write_roots = {root_};
    c.auto_approve = auto_approve;
    c.require_approval = true;
    c.tool_use_id = "toolu_1";
    return c;
  }
  ToolResult run(std::string_view tool, const bj::value& args, const ToolContext& c) const {
    return registry_.execute(tool, args, c);
  }
  ToolResult run(std::string_view tool, const bj::value& args) const { return run(tool, args, ctx()); }
  // Fails the test with the tool's own text when the call was refused, so it also serves as a
  // plain success check.
  static bj::object object_of(const ToolResult& r) {
    EXPECT_FALSE(r.is_error()) << r.content;
    return platform::json::parse_value(r.content).as_object();
  }
  static std::string text_of(const bj::object& o, std::string_view key) {
    return std::string(o.at(key).as_string());
  }
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  service::PendingFilesystemChange change(const std::string& id) const {
    return service::get(pool(), user_, *Uuid::parse(id));
  }
  // Empty when nothing is pending for the path. Changes are looked up by absolute path, as file()
  // builds it.
  std::optional<service::PendingFilesystemChange> pending_of(const std::string& path) const {
    return service::find_newest_pending(pool(), user_, path);
  }
  void mark_verified(const std::string& path) const {
    pool().exec("INSERT INTO file_verifications (user_id, canonical_path) VALUES ($1, $2)",
                {pg::uuid(user_), pg::text(path)});
  }

  // Random ids keep tests apart in the shared database without any cleanup between them.
  Uuid user_ = Uuid::v4();
  Uuid session_ = Uuid::v4();
  zarvo_test::TempDir tmp_;
  std::string root_;
  ToolRegistry registry_;
};

}  // namespace zarvo_file_tools_test
