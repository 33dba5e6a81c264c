#include "route_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace rt = zarvo_backend::route_table;
using rt::Answer;

struct Group {
  std::size_t endpoints = 0;
  std::set<std::string_view> paths;
};

// Endpoints grouped by the sub-router they are nested under ("" is the top level).
std::map<std::string_view, Group> groups_by_mount() {
  std::map<std::string_view, Group> out;
  for (const auto& e : rt::endpoints()) {
    auto& g = out[e.mount];
    ++g.endpoints;
    g.paths.insert(e.path);
  }
  return out;
}

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool is_capture_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

TEST(RouteTable, HoldsAllEndpointsOnTheirDistinctPaths) {
  const auto& all = rt::endpoints();
  std::set<std::string_view> paths;
  for (const auto& e : all) paths.insert(e.path);
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(paths.size(), 367u);
}

TEST(RouteTable, NoMethodAndPathTwice) {
  std::map<std::pair<std::string_view, std::string_view>, int> seen;
  for (const auto& e : rt::endpoints()) {
    const std::pair key{e.method, e.path};
    EXPECT_EQ(++seen[key], 1) << e.method << ' ' << e.path;
  }
}

// A handler function serves exactly one endpoint, except that the PUT and the PATCH of one path
// may share theirs (the snapshot settings). Functions of the same name in different modules are
// different functions, so the handler is identified together with its module.
TEST(RouteTable, NoHandlerServesTwoEndpoints) {
  std::map<std::pair<std::string_view, std::string_view>, const rt::Endpoint*> seen;
  for (const auto& e : rt::endpoints()) {
    ASSERT_FALSE(e.handler.empty()) << e.path;
    ASSERT_FALSE(e.area.empty()) << e.path;
    const auto [it, inserted] = seen.emplace(std::pair{e.area, e.handler}, &e);
    const bool put_beside_patch =
        it->second->path == e.path && std::set<std::string_view>{it->second->method, e.method} ==
                                          std::set<std::string_view>{"PATCH", "PUT"};
    EXPECT_TRUE(inserted || put_beside_patch)
        << e.area << "::" << e.handler << " serves " << it->second->path << " and " << e.path;
  }
}

TEST(RouteTable, SameNamedHandlersOfDifferentModulesServeOnlyTheirOwnEndpoint) {
  struct Case {
    std::string_view handler;
    std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> rows;  // area, method, path
  };
  const std::vector<Case> cases = {
      {"run_workflow",
       {{"routes::orchestration", "POST", "/api/orchestration/workflows/{id}/run"},
        {"routes::agent", "POST", "/api/agent/workflows/{id}/run"},
        {"routes::automation_workflows", "POST", "/api/automation/workflows/{id}/run"}}},
      {"list_bindings",
       {{"routes::folder_bindings", "GET", "/api/agent/folder-bindings"},
        {"routes::tool_preset_bindings", "GET", "/api/agent/tool-preset-bindings"},
        {"routes::persona_bindings", "GET", "/api/agent/persona-bindings"},
        {"routes::tag_bindings", "GET", "/api/automation/tag-bindings"}}},
      {"get_settings",
       {{"routes::rag", "GET", "/api/rag/settings"},
        {"routes::extract", "GET", "/api/settings/extraction"},
        {"routes::smart_ingest", "GET", "/api/smart-ingest/settings"}}},
      {"delete",
       {{"routes::browser_connectors", "DELETE", "/api/browser-connectors/{id}"},
        {"routes::playbooks", "DELETE", "/api/playbooks/{id}"}}},
      {"global_search",
       {{"routes::orchestration", "GET", "/api/orchestration/search"},
        {"routes::search", "POST", "/api/search"}}},
  };
  for (const auto& c : cases) {
    std::set<std::tuple<std::string_view, std::string_view, std::string_view>> actual;
    for (const auto& e : rt::endpoints()) {
      if (e.handler == c.handler) actual.emplace(e.area, e.method, e.path);
    }
    const std::set<std::tuple<std::string_view, std::string_view, std::string_view>> expected(c.rows.begin(),
                                                                                              c.rows.end());
    EXPECT_EQ(actual, expected) << c.handler;
  }
}

TEST(RouteTable, SubRoutersHoldTheirEndpointsAndPaths) {
  struct Row {
    std::string_view prefix;
    std::size_t endpoints;
    std::size_t paths;
  };
  const std::vector<Row> expected = {
      {"/api/admin/org", 6, 3},
      {"/api/automation/workflows", 8, 5},
      {"/api/automation/tag-bindings", 4, 2},
      {"/api/automation/ignored-tags", 3, 2},
      {"/api/automation/tag-scan", 1, 1},
      {"/api/orchestration/external-actions", 7, 6},
      {"/api/filesystem", 19, 19},
      {"/api/verifications", 7, 3},
      {"/api/integrations/credentials", 3, 2},
      {"/api/integrations/linkedin", 7, 6},
      {"/api/integrations/reddit", 7, 6},
      {"/api/integrations/gmail", 5, 5},
      {"/api/notifications", 7, 4},
      {"/api/agent", 93, 63},
      {"/api/orchestration/protocols", 7, 4},
      {"/api/orchestration/protocol-sessions", 4, 4},
      {"/api/orchestration/entity-types", 21, 13},
      {"/api/orchestration/aggregates", 2, 1},
      {"/api/orchestration/excel-import", 6, 6},
      {"/api/orchestration/rows", 5, 3},
      {"/api/orchestration/templates", 6, 3},
      {"/api/orchestration/file-templates", 5, 2},
      {"/api/orchestration/workflows", 6, 3},
      {"/api/orchestration/schedules", 11, 8},
      {"/api/api-connectors", 9, 6},
      {"/api/browser-connectors", 6, 4},
      {"/api/browser", 11, 11},
      {"/api/mcp-servers", 7, 4},
      {"/api/connectors", 1, 1},
      {"/api/orchestration/relationships", 8, 7},
      {"/api/orchestration/views", 5, 2},
      {"/api/orchestration/bookmarks", 3, 1},
      {"/api/orchestration/blueprints", 7, 4},
      {"/api/orchestration/groups", 6, 3},
      {"/api/orchestration/custom-field-types", 5, 2},
      {"/api/orchestration/pending-changes", 7, 6},
      {"/api/settings/browser-egress", 3, 2},
      {"/api/playbooks", 3, 2},
      {"/api/settings/snapshots", 3, 1},
      {"/api/snapshots", 9, 7},
      {"/api/nav-pins", 2, 1},
  };
  ASSERT_EQ(expected.size(), 41u);

  auto groups = groups_by_mount();
  for (const auto& row : expected) {
    SCOPED_TRACE(std::string(row.prefix));
    const auto it = groups.find(row.prefix);
    ASSERT_NE(it, groups.end());
    EXPECT_EQ(it->second.endpoints, row.endpoints);
    EXPECT_EQ(it->second.paths.size(), row.paths);
    groups.erase(it);
  }
  // What is left is the top-level router and nothing else.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin()->first, "");
  EXPECT_EQ(groups.begin()->second.endpoints, 155u);
  EXPECT_EQ(groups.begin()->second.paths.size(), 129u);
}

TEST(RouteTable, EveryPathLiesUnderItsMount) {
  for (const auto& e : rt::endpoints()) {
    if (e.mount.empty()) continue;
    EXPECT_NE(e.mount.back(), '/') << e.mount;
    const bool under = e.path == e.mount || (e.path.size() > e.mount.size() && e.path.starts_with(e.mount) &&
                                             e.path[e.mount.size()] == '/');
    EXPECT_TRUE(under) << e.path << " under " << e.mount;
  }
}

// A path string lives in one router only, so no two registrations overlap.
TEST(RouteTable, NoPathIsSplitBetweenRouters) {
  std::map<std::string_view, std::string_view> mount_of_path;
  for (const auto& e : rt::endpoints()) {
    const auto it = mount_of_path.emplace(e.path, e.mount).first;
    EXPECT_EQ(it->second, e.mount) << e.path;
  }
}

TEST(RouteTable, OnlyTheTwoUploadRoutesHaveTheLargeBodyLimit) {
  static_assert(rt::kDefaultBodyLimit == 2'097'152);
  static_assert(rt::kUploadBodyLimit == 536'870'912);
  std::set<std::pair<std::string_view, std::string_view>> large;
  for (const auto& e : rt::endpoints()) {
    if (e.body_limit == rt::kUploadBodyLimit) {
      large.emplace(e.method, e.path);
    } else {
      EXPECT_EQ(e.body_limit, rt::kDefaultBodyLimit) << e.method << ' ' << e.path;
    }
  }
  const std::set<std::pair<std::string_view, std::string_view>> expected = {
      {"POST", "/api/snapshots/import"}, {"POST", "/api/snapshots/seed/import"}};
  EXPECT_EQ(large, expected);
}

TEST(RouteTable, PathsAreWellFormed) {
  for (const auto& e : rt::endpoints()) {
    SCOPED_TRACE(std::string(e.path));
    ASSERT_GE(e.path.size(), 2u);
    ASSERT_EQ(e.path.front(), '/');
    EXPECT_NE(e.path.back(), '/');
    std::set<std::string_view> captures;
    for (const auto seg : split_segments(e.path)) {
      ASSERT_FALSE(seg.empty());
      if (seg.front() == '{') {
        ASSERT_GE(seg.size(), 3u);
        EXPECT_EQ(seg.back(), '}');
        const auto name = seg.substr(1, seg.size() - 2);
        for (const char c : name) EXPECT_TRUE(is_capture_name_char(c)) << seg;
        EXPECT_TRUE(captures.insert(name).second) << "capture named twice: " << name;
      } else {
        EXPECT_EQ(seg.find_first_of("{}*:"), std::string_view::npos) << seg;
      }
    }
  }
}

TEST(RouteTable, MethodsAreTheFiveRegisteredOnes) {
  const std::set<std::string_view> allowed = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::set<std::string_view> used;
  for (const auto& e : rt::endpoints()) {
    EXPECT_TRUE(allowed.contains(e.method)) << e.method << ' ' << e.path;
    used.insert(e.method);
  }
  EXPECT_EQ(used, allowed);
}

TEST(RouteTable, EndpointsPerModule) {
  const std::map<std::string_view, std::size_t> expected = {
      {"routes::orchestration", 101},
      {"routes::protocols", 7},
      {"routes::protocol_sessions", 4},
      {"routes::aggregates", 5},
      {"routes::view_settings", 2},
      {"routes::excel_import", 6},
      {"routes::agent", 49},
      {"routes::skills", 6},
      {"routes::tool_presets", 6},
      {"routes::personas", 5},
      {"routes::launchers", 6},
      {"routes::folder_bindings", 3},
      {"routes::login_credentials", 12},
      {"routes::tool_preset_bindings", 4},
      {"routes::persona_bindings", 4},
      {"routes::command_approvals", 4},
      {"routes::processes", 10},
      {"routes::monitor", 2},
      {"routes::llm_settings", 11},
      {"routes::llm_local_providers", 7},
      {"routes::model_registry", 4},
      {"routes::automation_workflows", 19},
      {"routes::tag_bindings", 8},
      {"routes::filesystem", 12},
      {"routes::filesystem_pending", 7},
      {"routes::verifications", 7},
      {"routes::search", 1},
      {"routes::rag", 27},
      {"routes::spatial", 5},
      {"routes::extract", 9},
      {"routes::smart_ingest", 37},
      {"routes::file_settings", 2},
      {"routes::snapshots", 12},
      {"routes::nav_pins", 2},
      {"routes::health", 2},
      {"routes::admin", 6},
      {"routes::integrations", 22},
      {"routes::notifications", 7},
      {"routes::api_connectors", 9},
      {"routes::browser_connectors", 6},
      {"routes::browser", 11},
      {"routes::mcp_servers", 7},
      {"routes::connectors", 1},
      {"routes::db_stats", 1},
      {"routes::browser_egress", 3},
      {"routes::playbooks", 3},
      {"routes::user", 2},
      {"zarvo_backend", 1},
      {"routes::sync", 11},
      {"mcp::sse", 2},
  };
  std::map<std::string_view, std::size_t> actual;
  for (const auto& e : rt::endpoints()) ++actual[e.area];
  EXPECT_EQ(actual, expected);
}

TEST(RouteTable, RoutesThatDoNotAnswerPlainJson) {
  using Row = std::tuple<std::string_view, std::string_view, Answer>;
  const std::set<Row> expected = {
      {"POST", "/api/orchestration/templates/{id}/run", Answer::Sse},
      {"POST", "/api/orchestration/workflows/{id}/run", Answer::Sse},
      {"POST", "/api/agent/conversations/{id}/message", Answer::Sse},
      {"GET", "/api/agent/conversations/{id}/stream", Answer::Sse},
      {"POST", "/api/automation/workflows/{id}/run", Answer::Sse},
      {"GET", "/api/automation/runs/{run_id}/stream", Answer::Sse},
      {"GET", "/api/browser/session/{id}/screencast", Answer::Sse},
      {"GET", "/api/mcp/sse", Answer::Sse},
      {"GET", "/api/filesystem/ws", Answer::WebSocket},
      {"GET", "/api/sync/ws", Answer::WebSocket},
      {"GET", "/api/integrations/linkedin/auth", Answer::Redirect},
      {"GET", "/api/integrations/reddit/auth", Answer::Redirect},
      {"GET", "/api/integrations/gmail/auth", Answer::Redirect},
      {"GET", "/api/integrations/linkedin/callback", Answer::Page},
      {"GET", "/api/integrations/reddit/callback", Answer::Page},
      {"GET", "/api/integrations/gmail/callback", Answer::Page},
      {"GET", "/api/smart-ingest/documents/{id}/source", Answer::Bytes},
      {"DELETE", "/api/api-connectors/{id}", Answer::NoContent},
      {"DELETE", "/api/browser-connectors/{id}", Answer::NoContent},
  };
  std::set<Row> actual;
  for (const auto& e : rt::endpoints()) {
    if (e.answer != Answer::Json) actual.emplace(e.method, e.path, e.answer);
  }
  EXPECT_EQ(actual, expected);
}

TEST(RouteTable, FindLooksUpTheRegisteredPathString) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view area;  // empty: not registered
    std::string_view handler;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", "routes::health", "health_check"},
      {"DELETE", "/health", "", ""},
      {"HEAD", "/health", "", ""},
      {"OPTIONS", "/health", "", ""},
      {"get", "/health", "", ""},
      {"GET", "/api/nav-pins", "routes::nav_pins", "get_nav_pins"},
      {"GET", "/api/nav-pins/", "", ""},
      {"PUT", "/api/nav-pins", "routes::nav_pins", "sync_nav_pins"},
      {"GET", "/api/connections", "zarvo_backend", "list_connections"},
      {"GET", "/api/settings/agent-defaults", "routes::agent", "get_agent_defaults"},
      {"PUT", "/api/settings/agent-defaults", "routes::agent", "put_agent_defaults"},
      {"DELETE", "/api/orchestration/relationships/{id}/links/{source_row_id}/{target_row_id}",
       "routes::orchestration", "unlink_rows"},
      {"GET", "/api/orchestration/relationships/{id}/links/{source_row_id}", "routes::orchestration",
       "list_linked_rows"},
      {"DELETE", "/api/orchestration/relationships/{id}/links/{source_row_id}", "", ""},
      {"GET", "/api/automation/workflows/{workflow_id}/runs", "routes::automation_workflows",
       "list_workflow_runs"},
      {"GET", "/api/automation/workflows/{id}/runs", "", ""},
      {"POST", "/api/mcp/message", "mcp::sse", "message_handler"},
      {"GET", "/api/orchestration/entity-types/abc", "", ""},
      {"GET", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const auto* e = rt::find(c.method, c.path);
    if (c.area.empty()) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->method, c.method);
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->area, c.area);
    EXPECT_EQ(e->handler, c.handler);
  }
}

TEST(RouteTable, FindReturnsTheTableRowOfEveryEndpoint) {
  const auto& all = rt::endpoints();
  for (const auto& e : all) {
    // Look up through copies so a match cannot rest on pointer identity of the views.
    const std::string method(e.method);
    const std::string path(e.path);
    EXPECT_EQ(rt::find(method, path), &e) << e.method << ' ' << e.path;
  }
}

TEST(RouteTable, TopLevelRoutesOutsideAnyPrefix) {
  // Registered directly with their full path although a sub-router prefix covers them.
  const std::set<std::pair<std::string_view, std::string_view>> expected = {
      {"GET", "/api/automation/workflows/{workflow_id}/runs"},
      {"GET", "/api/agent/command-approvals"},
      {"GET", "/api/agent/command-approvals/{id}"},
      {"POST", "/api/agent/command-approvals/{id}/approve"},
      {"POST", "/api/agent/command-approvals/{id}/reject"},
  };
  std::set<std::string_view> prefixes;
  for (const auto& e : rt::endpoints()) {
    if (!e.mount.empty()) prefixes.insert(e.mount);
  }
  std::set<std::pair<std::string_view, std::string_view>> actual;
  for (const auto& e : rt::endpoints()) {
    if (!e.mount.empty()) continue;
    for (const auto p : prefixes) {
      if (e.path == p || (e.path.starts_with(p) && e.path.size() > p.size() && e.path[p.size()] == '/')) {
        actual.emplace(e.method, e.path);
      }
    }
  }
  EXPECT_EQ(actual, expected);
}

}  // namespace
