// The agent's connector and schedule tools through the default registry, with the outbox routes
// of a running backend and fake APIs on 127.0.0.1: the definition's schema and reader, a
// connector proposed under a provisional id and a schedule blocked on it, the approvals in either
// order, browser connectors scheduled by kind, the dry run that keeps nothing and sends a stored
// secret only where a saved connector sends it, the on-demand call that writes nothing, the
// registry's filter, and the failure texts of the three outbox actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/connectors/connector_definition.hpp"
#include "agent/tools/connectors/create_connector.hpp"
#include "agent/tools/connectors/save_browser_connector.hpp"
#include "agent/tools/web/web_settings.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "backend/llm/settings/settings_api_support.hpp"
#include "backend/review/outbox/outbox_support.hpp"
#include "models/integrations/api_connector.hpp"
#include "services/browser/browser_connector_service.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/review/outbox/action_dispatcher.hpp"
#include "services/vault/credential_service.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace zarvo_outbox_test;
namespace ac = zarvo_backend::models::api_connector;
namespace library = zarvo_backend::agent::tools::library;
namespace web = zarvo_backend::agent::tools::web;
namespace dispatcher = zarvo_backend::services::outbox;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// ---- The definition ------------------------------------------------------------------------

// The golden file beside this test in the source tree, found upward from the test program.
std::string golden_path() {
  namespace fs = std::filesystem;
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    const auto candidate = dir / "tests/backend/agent/tools/connectors/connector_definition_golden.json";
    if (fs::exists(candidate)) return candidate.string();
  }
  return "connector_definition_golden.json";
}

TEST(ConnectorSpec, ThePropertiesMatchTheGoldenTextWithKeysInOrder) {
  std::ifstream in(golden_path());
  ASSERT_TRUE(in) << golden_path();
  std::stringstream text;
  text << in.rdbuf();
  auto golden = text.str();
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  const auto first = bj::serialize(library::connector_definition_properties());
  EXPECT_EQ(first, golden);
  EXPECT_EQ(bj::serialize(library::connector_definition_properties()), first);
  const auto props = library::connector_definition_properties();
  EXPECT_EQ(props.size(), 16u);
  std::vector<std::string> keys;
  for (const auto& kv : props) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "auth_config");
  EXPECT_EQ(
      props.at("auth_config").at("description"),
      "Non-secret auth params. For api_key: { \"in\": \"header\"|\"query\", \"name\": \"X-API-Key\" }.");
}

TEST(ConnectorSpec, TheReaderAppliesTheDefaultNameAndReportsBadSpecs) {
  struct Case {
    std::string args;
    std::string outcome;  // "name=<name>" or the invalid-input text
  };
  const std::vector<Case> cases = {
      {R"({"url":"http://x"})", "name=API Connector"},
      {R"({"url":"http://x","name":""})", "name=API Connector"},
      {R"({"url":"http://x","name":"   "})", "name=API Connector"},
      {R"({"url":"http://x","name":"\u3000\u00a0"})", "name=API Connector"},
      {R"({"url":"http://x","name":7})", "name=API Connector"},
      {R"({"url":"http://x","name":"  Paris  "})", "name=  Paris  "},
      {R"({"url":"http://x","http_method":"PUT","auth_type":"oauth2"})", "name=API Connector"},
      {R"({"url":"http://x","headers":null})", "name=API Connector"},
      {R"("text")", "expected a JSON object"},
      {R"([1])", "expected a JSON object"},
      {R"(null)", "expected a JSON object"},
      {R"({"name":"a"})", "invalid feed spec: "},
      {R"({"url":5})", "invalid feed spec: "},
      {R"({"url":"http://x","http_method":null})", "invalid feed spec: "},
      {R"({"url":"http://x","cursor_enabled":"yes"})", "invalid feed spec: "},
      {R"({"url":"http://x","target_entity_type_id":"abc"})", "invalid feed spec: "},
      {R"({"url":"http://x","rate_limit_per_minute":4294967296})", "invalid feed spec: "},
  };
  for (const auto& c : cases) {
    try {
      auto [map, request] = library::build_connector_request(platform::json::parse_value(c.args),
                                                             library::kDefaultConnectorName);
      EXPECT_EQ("name=" + request.name, c.outcome) << c.args;
      EXPECT_EQ(map.at("name"), request.name.c_str()) << c.args;
    } catch (const ToolError& e) {
      EXPECT_THAT(e.payload(), StartsWith(c.outcome)) << c.args;
      EXPECT_NE(c.outcome.substr(0, 5), "name=") << c.args << " failed: " << e.payload();
    }
  }
  auto [map, request] = library::build_connector_request(
      platform::json::parse_value(R"({"url":"http://x","connector_id":"keep"})"), "preview");
  EXPECT_EQ(map.at("connector_id"), "keep");
  EXPECT_EQ(request.name, "preview");
  EXPECT_EQ(request.http_method, "GET");
  EXPECT_EQ(request.auth_type, "none");
  EXPECT_EQ(request.write_mode, "append");
  EXPECT_EQ(request.response_parser, "");
  EXPECT_FALSE(request.cursor_enabled || request.store_raw_response || request.headers.has_value());
  try {
    library::build_connector_request(platform::json::parse_value(R"({"name":"a"})"), "x");
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_THAT(e.payload(), HasSubstr("url"));
  }
}

// ---- The tools and the outbox ------------------------------------------------------------------

class ConnectorTools : public OutboxSuite {
 protected:
  void SetUp() override {
    OutboxSuite::SetUp();
    saved_ = web::installed_settings();
    auto loopback = saved_;
    loopback.outbound.allow = platform::net::parse_cidr_list("127.0.0.1/32");
    web::install_settings(loopback);
    type_ = zarvo_entity_test::create_shared_type(
        pool(), user_,
        R"([{"name":"ref","field_type":"text","required":true},{"name":"name","field_type":"text","required":false}])",
        "Items " + Uuid::v4().str());
  }
  void TearDown() override {
    web::install_settings(saved_);
    OutboxSuite::TearDown();
  }
  ToolContext ctx(bool require_approval) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.tool_use_id = "toolu_c";
    c.require_approval = require_approval;
    c.is_local = true;
    return c;
  }
  std::string run(std::string_view tool, const std::string& args, bool approval = true) const {
    auto result = registry_.execute(tool, platform::json::parse_value(args), ctx(approval));
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  bj::object ok(std::string_view tool, const std::string& args, bool approval = true) const {
    const auto text = run(tool, args, approval);
    EXPECT_EQ(text.substr(0, 4), "ok: ") << tool << " " << args << " → " << text;
    if (text.substr(0, 4) != "ok: ") return {};
    return platform::json::parse_value(text.substr(4)).as_object();
  }
  static std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }
  std::string spec(const std::string& url, const std::string& extra = "") const {
    return R"({"name":"Feed","url":")" + url + R"(","target_entity_type_id":")" + type_.str() +
           R"(","response_parser":"$.data","field_mapping":[{"source_path":"$.ref","target_field":"ref"},)"
           R"({"source_path":"$.name","target_field":"name"}])" +
           extra + "}";
  }
  std::int64_t count(const std::string& sql) const {
    return pool().exec(sql, {pg::uuid(user_)}).one().get<std::int64_t>(0);
  }
  bj::object action_of(const zarvo_test::HttpAnswer& a) const { return json(a).at("action").as_object(); }

  // The desktop's tools: the default set and the local-only set.
  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_filtered_registry(std::nullopt, true);
  web::WebToolSettings saved_;
  Uuid type_;
  FakeLlmServer api_;
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", zarvo_settings_test::test_encryption_key().c_str()};
};

TEST_F(ConnectorTools, AProposedConnectorAndItsBlockedScheduleApproveInOrderUnderTheProvisionalId) {
  const auto proposed =
      ok("create_connector",
         spec(api_.url("/items"), R"(,"auth_type":"bearer","auth_credential_ref":"absent-token",)"
                                  R"("connector_id":"11111111-1111-4111-8111-111111111111")"));
  EXPECT_EQ(keys_of(proposed),
            (std::vector<std::string>{"connector_id", "message", "pending_action_id", "status"}));
  EXPECT_EQ(proposed.at("status"), "pending_approval");
  const std::string connector_id(proposed.at("connector_id").as_string());
  EXPECT_NE(connector_id, "11111111-1111-4111-8111-111111111111");
  const auto creation = *Uuid::parse(proposed.at("pending_action_id").as_string());
  const auto input = platform::json::parse_value(row(creation).get<std::string>("tool_input")).as_object();
  EXPECT_EQ(input.at("connector_id"), connector_id.c_str());
  EXPECT_EQ(input.at("name"), "Feed");
  EXPECT_EQ(row(creation).get<std::string>("display_summary"),
            "Agent proposes creating API Connector 'Feed' → entity type " + type_.str());
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1"), 0);

  const auto schedule =
      ok("create_schedule",
         R"({"name":" Hourly ","cron_expression":"0 * * * *","connector_id":")" + connector_id + "\"}");
  EXPECT_EQ(keys_of(schedule),
            (std::vector<std::string>{"blocked_on_action_id", "message", "pending_action_id", "status"}));
  EXPECT_EQ(schedule.at("blocked_on_action_id"), creation.str().c_str());
  EXPECT_EQ(
      schedule.at("message"),
      "Schedule proposed; awaiting user approval in the Outbox. It will stay blocked until the API Connector "
      "is approved.");
  const auto schedule_action = *Uuid::parse(schedule.at("pending_action_id").as_string());
  EXPECT_EQ(row(schedule_action).get<std::string>("display_summary"),
            "Agent proposes scheduling API Connector " + connector_id + ": cron '0 * * * *' (UTC)");

  auto blocked = approve(schedule_action);
  EXPECT_EQ(blocked.status, 400) << blocked.body;
  EXPECT_EQ(message(blocked), outbox::kBlockedText);
  EXPECT_EQ(status_of(schedule_action), "pending");

  auto created = approve(creation);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(action_of(created).at("status"), "executed");
  EXPECT_EQ(action_of(created).at("execution_result"), (bj::object{{"connector_id", connector_id},
                                                                   {"name", "Feed"},
                                                                   {"status", "created"},
                                                                   {"target_entity_type_id", type_.str()}}));
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1 AND connector_id = '" +
                  connector_id + "'"),
            1);

  auto scheduled = approve(schedule_action);
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  const auto result = action_of(scheduled).at("execution_result").as_object();
  EXPECT_EQ(result.at("status"), "created");
  EXPECT_EQ(result.at("is_active"), false);  // the bearer credential is not stored
  EXPECT_TRUE(result.at("next_run_at").is_string());
  EXPECT_EQ(
      count(
          "SELECT count(*) FROM workflow_schedules WHERE user_id = $1 AND NOT is_active AND name = 'Hourly' "
          "AND connector_id = '" +
          connector_id + "' AND COALESCE(connector_kind, 'api') = 'api'"),
      1);
}

TEST_F(ConnectorTools, AfterTheConnectorIsRejectedItsScheduleStaysBlockedAndCanOnlyBeRejected) {
  const auto proposed = ok("create_connector", spec(api_.url("/items")));
  const std::string connector_id(proposed.at("connector_id").as_string());
  const auto schedule =
      ok("create_schedule",
         R"({"name":"S","cron_expression":"*/10 * * * *","connector_id":")" + connector_id + "\"}");
  const auto schedule_action = *Uuid::parse(schedule.at("pending_action_id").as_string());
  ASSERT_EQ(call("POST", "/" + std::string(proposed.at("pending_action_id").as_string()) + "/reject").status,
            200);
  auto a = approve(schedule_action);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(message(a), outbox::kBlockedText);
  EXPECT_EQ(call("POST", "/" + schedule_action.str() + "/reject").status, 200);
  EXPECT_EQ(status_of(schedule_action), "rejected");
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workflow_schedules WHERE user_id = $1"), 0);
}

TEST_F(ConnectorTools, WithoutApprovalEachToolApplies) {
  const auto created = ok("create_connector", spec(api_.url("/items")), false);
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"connector_id", "name", "status"}));
  EXPECT_EQ(created.at("status"), "applied");
  const std::string id(created.at("connector_id").as_string());
  const auto c =
      zarvo_backend::services::api_connector_service::get_connector(pool(), user_, *Uuid::parse(id));
  EXPECT_EQ(c.headers, bj::object{});
  EXPECT_EQ(c.parameters, bj::array{});
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), 0);

  const auto s = ok("create_schedule",
                    R"({"name":"S","cron_expression":"0 9 * * *","connector_id":")" + id + "\"}", false);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"is_active", "schedule_id", "status"}));
  EXPECT_EQ(s.at("status"), "applied");
  // The service's own checks come back as invalid input.
  EXPECT_THAT(run("create_schedule",
                  R"({"name":"S","cron_expression":"* * * * *","connector_id":")" + id + "\"}", false),
              HasSubstr("Schedule fires too frequently"));
  EXPECT_THAT(run("create_connector", spec(api_.url("/items"), R"(,"http_method":"PUT")"), false),
              HasSubstr("Bad request: http_method must be GET or POST, got 'PUT'"));
  // Queued, the same method is not tested until the approval.
  EXPECT_EQ(ok("create_connector", spec(api_.url("/items"), R"(,"http_method":"PUT")")).at("status"),
            "pending_approval");
}

TEST_F(ConnectorTools, TheScheduleToolsRefusalsComeBeforeAnythingIsWritten) {
  const std::string id = Uuid::v4().str();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"S","cron_expression":"0 * * * *"})", "Set exactly one of connector_id or workflow_id."},
      {R"({"name":"S","cron_expression":"0 * * * *","connector_id":"  "})",
       "Set exactly one of connector_id or workflow_id."},
      {R"({"name":"S","cron_expression":"0 * * * *","connector_id":")" + id + R"(","workflow_id":")" + id +
           "\"}",
       "Set exactly one of connector_id or workflow_id."},
      {R"({"name":" ","cron_expression":"0 * * * *","workflow_id":")" + id + "\"}",
       "missing or empty 'name'"},
      {R"({"name":"S","workflow_id":")" + id + "\"}", "missing or empty 'cron_expression'"},
      {R"({"name":"S","cron_expression":"0 * * * *","timezone":"Mars/Base","workflow_id":")" + id + "\"}",
       "'0 * * * *' (tz 'Mars/Base') is not a usable cron expression. Use 5-field cron, e.g. \"0 * * * *\" "
       "for "
       "hourly, and an IANA timezone."},
      {R"({"name":"S","cron_expression":"61 * * * *","workflow_id":")" + id + "\"}",
       "'61 * * * *' (tz 'UTC') is not a usable cron expression."},
  };
  for (const auto& [args, text] : cases) EXPECT_THAT(run("create_schedule", args), HasSubstr(text)) << args;
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), 0);
  // A workflow schedule is never blocked.
  const auto w =
      ok("create_schedule", R"({"name":"W","cron_expression":"0 * * * *","workflow_id":")" + id + "\"}");
  EXPECT_TRUE(w.at("blocked_on_action_id").is_null());
  EXPECT_EQ(w.at("message"), "Schedule proposed; awaiting user approval in the Outbox.");
}

TEST_F(ConnectorTools, ABrowserConnectorIsScheduledWithItsKindAndBlocksOnItsPendingCreation) {
  const std::string provisional = Uuid::v4().str();
  const Uuid creation =
      queue("create_browser_connector", bj::object{{"connector_id", provisional},
                                                   {"name", "Rows"},
                                                   {"web_flow", bj::object{{"steps", bj::array{}}}},
                                                   {"recorded_domains", bj::array{"example.com"}},
                                                   {"target_entity_type_id", type_.str()}});
  const auto s = ok("create_schedule",
                    R"({"name":"B","cron_expression":"0 * * * *","connector_id":")" + provisional + "\"}");
  EXPECT_EQ(s.at("blocked_on_action_id"), creation.str().c_str());
  const auto schedule_action = *Uuid::parse(s.at("pending_action_id").as_string());
  const auto input = platform::json::parse_value(row(schedule_action).get<std::string>("tool_input"));
  EXPECT_EQ(input.at("connector_kind"), "browser");
  EXPECT_EQ(approve(schedule_action).status, 400);

  auto created = approve(creation);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(action_of(created).at("execution_result").at("connector_id"), provisional.c_str());
  const auto stored =
      zarvo_backend::services::browser_connector_service::get(pool(), user_, *Uuid::parse(provisional));
  EXPECT_EQ(stored.recorded_domains, (bj::array{"example.com"}));
  auto scheduled = approve(schedule_action);
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  EXPECT_EQ(action_of(scheduled).at("status"), "executed") << scheduled.body;
  EXPECT_EQ(action_of(scheduled).at("execution_result").at("is_active"), true);
  EXPECT_EQ(
      count("SELECT count(*) FROM workflow_schedules WHERE user_id = $1 AND connector_kind = 'browser' AND "
            "connector_id = '" +
            provisional + "'"),
      1);
  // An existing browser connector, without approval: created at once with the kind.
  const auto applied =
      ok("create_schedule",
         R"({"name":"B2","cron_expression":"0 * * * *","connector_id":")" + provisional + "\"}", false);
  EXPECT_EQ(applied.at("status"), "applied");
  EXPECT_EQ(
      count("SELECT count(*) FROM workflow_schedules WHERE user_id = $1 AND connector_kind = 'browser'"), 2);
}

TEST_F(ConnectorTools, TheFailureTextsOfTheThreeActions) {
  const std::string id = Uuid::v4().str();
  const std::string t = type_.str();
  const dispatcher::ActionEnvironment env;
  const dispatcher::ActionContext action_ctx{pool(), pool(), user_, env};
  struct Case {
    std::string action;
    std::string input;
    std::string text;  // the failure's beginning
  };
  const std::vector<Case> cases = {
      {"create_connector", R"({"connector_id":5,"name":"a"})",
       "create_connector: missing or invalid 'connector_id'"},
      {"create_connector", R"({"connector_id":"","url":"u"})",
       "create_connector: missing or invalid 'connector_id'"},
      {"create_connector", R"({"connector_id":"abc"})",
       "create_connector: missing or invalid 'connector_id'"},
      {"create_connector", R"({"connector_id":")" + id + R"(","url":"u"})",
       "create_connector: invalid feed payload: "},
      {"create_connector",
       R"({"connector_id":")" + id +
           R"(","name":"a","url":"u","http_method":"get","auth_type":"oauth2","target_entity_type_id":")" +
           t + "\"}",
       "Bad request: http_method must be GET or POST, got 'get'"},
      {"create_connector",
       R"({"connector_id":")" + id +
           R"(","name":"a","url":"u","auth_type":"oauth2","target_entity_type_id":")" + t + "\"}",
       "Bad request: auth_type must be one of none|api_key|bearer|basic, got 'oauth2'"},
      {"create_connector",
       R"({"connector_id":")" + id +
           R"(","name":"a","url":"u","write_mode":"x","target_entity_type_id":null})",
       "Bad request: write_mode must be append or upsert, got 'x'"},
      {"create_connector",
       R"({"connector_id":")" + id + R"(","name":"a","url":"u","target_entity_type_id":null})",
       "Bad request: Target entity type is required"},
      {"create_schedule", R"({"name":5})", "create_schedule: invalid payload: "},
      {"create_schedule", R"({"name":"S","cron_expression":"0 * * * *","connector_id":")" + id + "\"}",
       "Not found: not found"},
      {"create_schedule", R"({"name":"S","cron_expression":"* * * * *","workflow_id":")" + id + "\"}",
       "Bad request: Schedule fires too frequently (60s apart). Minimum interval is 300s (5 minutes)."},
      {"create_browser_connector", R"({"connector_id":"abc","name":"a"})",
       "create_browser_connector: missing or invalid 'connector_id'"},
      {"create_browser_connector", R"({"connector_id":")" + id + R"(","name":"a"})",
       "create_browser_connector: invalid payload: "},
      {"create_browser_connector",
       R"({"connector_id":")" + id +
           R"(","name":"a","web_flow":{"steps":[]},"write_mode":"upsert","target_entity_type_id":")" + t +
           "\"}",
       "Bad request: browser connectors only append"},
  };
  for (const auto& c : cases) {
    const auto outcome =
        dispatcher::execute_external_action(action_ctx, c.action, platform::json::parse_value(c.input));
    EXPECT_FALSE(outcome.ok()) << c.action << " " << c.input;
    EXPECT_THAT(outcome.error, StartsWith(c.text)) << c.action << " " << c.input;
  }
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM browser_connectors WHERE user_id = $1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workflow_schedules WHERE user_id = $1"), 0);

  // A second creation under the same id fails on the key and leaves the first unchanged.
  const auto input = platform::json::parse_value(R"({"connector_id":")" + id +
                                                 R"(","name":"first","url":"u","target_entity_type_id":")" +
                                                 t + R"(","extra":1})");
  ASSERT_TRUE(dispatcher::execute_external_action(action_ctx, "create_connector", input).ok());
  auto again = input;
  again.as_object()["name"] = "second";
  const auto twice = dispatcher::execute_external_action(action_ctx, "create_connector", again);
  EXPECT_THAT(twice.error, StartsWith("Database error: "));
  EXPECT_EQ(
      zarvo_backend::services::api_connector_service::get_connector(pool(), user_, *Uuid::parse(id)).name,
      "first");
}

TEST_F(ConnectorTools, APostingPreviewWaitsForApprovalAndNeverReachesTheProgramsOwnPort) {
  api_.set_fallback(Reply::json(200, R"({"data":[{"ref":"1","name":"One"}]})"));
  const auto post = spec(api_.url("/items"), R"(,"http_method":"POST","body_template":{"q":"model-chosen"})");
  const auto queued = ok("preview_connector", post);
  EXPECT_EQ(queued.at("status"), "pending_approval") << bj::serialize(queued);
  EXPECT_EQ(api_.requests().size(), 0u) << "the POST went out before its approval";
  const auto id = *Uuid::parse(queued.at("pending_action_id").as_string());
  EXPECT_EQ(row(id).get<std::string>("tool_name"), "preview_connector");
  ASSERT_EQ(approve(id).status, 200);
  EXPECT_EQ(status_of(id), "executed");
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].method, "POST");
  EXPECT_THAT(api_.requests()[0].body, HasSubstr("model-chosen"));
  const auto result = bj::parse(row(id).get<std::string>("execution_result")).as_object();
  EXPECT_EQ(result.at("record_count"), 1) << bj::serialize(result);
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1"), 0);
  // A GET dry run still runs at once.
  EXPECT_EQ(ok("preview_connector", spec(api_.url("/items"))).at("record_count"), 1);

  // The agent's POST to this backend's own approve route, with loopback allowed: queued, and
  // refused at this program's own port even once the user approves it.
  const Uuid target = queue("browser_login", bj::object{});
  const auto approve_url = backend_->url("/api/orchestration/external-actions/" + target.str() + "/approve");
  const auto port = approve_url.substr(approve_url.find(':', 7) + 1,
                                       approve_url.find('/', 7) - approve_url.find(':', 7) - 1);
  const std::string own_port = "requests to this program's own port " + port + " are not allowed";
  const auto self = ok("preview_connector", R"({"url":")" + approve_url + R"(","http_method":"POST"})");
  ASSERT_EQ(self.at("status"), "pending_approval") << bj::serialize(self);
  const auto self_id = *Uuid::parse(self.at("pending_action_id").as_string());
  ASSERT_EQ(approve(self_id).status, 200);
  EXPECT_EQ(status_of(self_id), "failed");
  EXPECT_THAT(row(self_id).get<std::string>("execution_error"), HasSubstr(own_port));
  EXPECT_EQ(status_of(target), "pending") << "the agent approved its own action";
  // Without approval the screen refuses it at once.
  EXPECT_THAT(run("preview_connector", R"({"url":")" + approve_url + R"(","http_method":"POST"})", false),
              HasSubstr(own_port));
  EXPECT_EQ(status_of(target), "pending");
}

TEST_F(ConnectorTools, APreviewKeepsNoRowAndTheScreenAndTheCredentialRuleHoldItsRequests) {
  api_.set_fallback(Reply::json(200, R"({"data":[{"ref":"1","name":"One"},{"name":"no ref"}]})"));
  const auto preview = ok("preview_connector", spec(api_.url("/items")));
  EXPECT_EQ(preview.at("record_count"), 2) << bj::serialize(preview);
  EXPECT_TRUE(preview.at("sample").at(0).at("would_fail").is_null());
  const auto& refused_row = preview.at("sample").at(1);
  ASSERT_TRUE(refused_row.at("would_fail").is_string()) << bj::serialize(refused_row);
  EXPECT_THAT(std::string(refused_row.at("would_fail").as_string()), HasSubstr("ref"));
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = '" + type_.str() + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1"), 0);

  // With the start-up allow-list empty, this backend's own approve route is refused unsent, as
  // the program's own port before any allow-list is asked (in a conversation that does not ask
  // for approval; one that does queues the POST first).
  web::install_settings(saved_);
  const Uuid pending = queue("browser_login", bj::object{});
  const auto approve_url = backend_->url("/api/orchestration/external-actions/" + pending.str() + "/approve");
  const auto own =
      run("preview_connector", R"({"url":")" + approve_url + R"(","http_method":"POST"})", false);
  EXPECT_THAT(own, StartsWith("error: "));
  EXPECT_THAT(own, HasSubstr("requests to this program's own port"));
  EXPECT_EQ(status_of(pending), "pending");

  // A stored secret goes only to the host of a saved connector that sends it.
  auto loopback = saved_;
  loopback.outbound.allow = platform::net::parse_cidr_list("127.0.0.0/8");
  web::install_settings(loopback);
  zarvo_backend::services::credential_service::store_credential(pool(), user_, "tok", "api_key", "s3cret",
                                                                std::nullopt);
  const std::string auth = R"(,"auth_type":"bearer","auth_credential_ref":"tok")";
  const std::string refused =
      "credential 'tok' is only sent to hosts of your saved connectors — propose the connector with "
      "create_connector first";
  EXPECT_THAT(run("preview_connector", spec(api_.url("/items"), auth)), HasSubstr(refused));
  const auto before = api_.requests().size();
  ok("create_connector", spec(api_.url("/saved"), auth), false);
  ok("preview_connector", spec(api_.url("/other/path?x=1"), auth));
  ASSERT_EQ(api_.requests().size(), before + 1);
  const auto recorded = api_.requests();
  const auto& headers = recorded.back().headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>{"authorization", "Bearer s3cret"}),
            headers.end());
  // The same port on another loopback address is another host.
  std::string other = api_.url("/items");
  other.replace(other.find("127.0.0.1"), 9, "127.0.0.2");
  EXPECT_THAT(run("preview_connector", spec(other, auth)), HasSubstr(refused));
  EXPECT_EQ(api_.requests().size(), before + 1);
}

TEST_F(ConnectorTools, AnOnDemandCallClampsItsLimitReadsScalarParamsAndWritesNothing) {
  bj::array many;
  for (int i = 0; i < 250; ++i) many.push_back(bj::object{{"ref", std::to_string(i)}, {"name", "n"}});
  api_.set_fallback(Reply::json(200, bj::serialize(bj::object{{"data", many}})));
  const auto created = ok(
      "create_connector",
      spec(
          api_.url("/items?city={{city}}&on={{flag}}"),
          R"(,"cursor_enabled":true,"store_raw_response":true,"parameters":[{"name":"city","default":"Paris"},{"name":"flag"}])"),
      false);
  const std::string id(created.at("connector_id").as_string());
  struct Case {
    std::string extra;
    std::size_t records;
  };
  for (const auto& c : std::vector<Case>{{R"(,"limit":0)", 1},
                                         {R"(,"limit":500)", 200},
                                         {R"(,"limit":-5)", 20},
                                         {R"(,"limit":2.5)", 20},
                                         {"", 20},
                                         {R"(,"limit":7)", 7}}) {
    const auto r = ok("call_connector", R"({"connector_id":")" + id + "\"" + c.extra + "}");
    EXPECT_EQ(r.at("records").as_array().size(), c.records) << c.extra;
    EXPECT_EQ(r.at("mapped").as_array().size(), c.records) << c.extra;
    EXPECT_EQ(r.at("record_count"), 250);
    EXPECT_EQ(r.at("kind"), "api");
  }
  ok("call_connector", R"({"connector_id":")" + id + R"(","params":{"city":"Berlin","flag":true}})");
  EXPECT_EQ(api_.requests().back().target, "/items?city=Berlin&on=true");
  EXPECT_THAT(run("call_connector", R"({"connector_id":")" + id + R"(","params":{"city":["a"]}})"),
              HasSubstr("param 'city' must be a string, number, or boolean"));
  EXPECT_THAT(run("call_connector", R"({"connector_id":")" + id + R"(","params":"x"})"),
              HasSubstr("'params' must be an object of name → scalar"));
  const std::string stranger = Uuid::v4().str();
  EXPECT_THAT(run("call_connector", R"({"connector_id":")" + stranger + "\"}"),
              HasSubstr("No connector with id " + stranger));
  EXPECT_EQ(
      count("SELECT count(*) FROM connector_runs WHERE connector_id = '" + id + "' AND $1::uuid IS NOT NULL"),
      0);
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE user_id = $1 AND cursor_value IS NULL AND "
                  "last_run_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = '" + type_.str() +
                  "' AND $1::uuid IS NOT NULL"),
            0);
}

TEST_F(ConnectorTools, TheRegistryFiltersByKindAndByASubstringOfNamesDescriptionsUrlsAndParameters) {
  ok("create_connector", spec(api_.url("/a"), R"(,"name":"Paris weather")"), false);
  ok("create_connector",
     spec(api_.url("/b"), R"(,"name":"Air","parameters":[{"name":"weather_city"}],"description":"quality")"),
     false);
  ok("create_connector",
     spec(api_.url("/c"), R"(,"name":"Stocks","description":"Daily WEATHER-free prices")"), false);
  ok("create_connector", spec(api_.url("/d"), R"(,"name":"Other")"), false);
  const auto names = [&](const std::string& args) {
    std::vector<std::string> out;
    const auto r = ok("list_connectors", args);
    for (const auto& e : r.at("connectors").as_array()) out.emplace_back(e.at("name").as_string());
    EXPECT_EQ(r.at("count"), out.size());
    return out;
  };
  EXPECT_EQ(names(R"({"query":" WEATHER "})"), (std::vector<std::string>{"Stocks", "Air", "Paris weather"}));
  EXPECT_EQ(names(R"({"query":"/d"})"), (std::vector<std::string>{"Other"}));
  EXPECT_EQ(names(R"({"kind":" "})").size(), 4u);
  EXPECT_EQ(names(R"({"kind":5})").size(), 4u);
  EXPECT_TRUE(names(R"({"kind":"mcp"})").empty());
  EXPECT_THAT(run("list_connectors", R"({"kind":"API"})"),
              HasSubstr("unknown kind 'API' — expected 'api' or 'mcp'"));
}

}  // namespace

// ---- Saving a browsed flow ----------------------------------------------------------------------

namespace {

class BrowserConnectorSave : public ConnectorTools {
 protected:
  static void SetUpTestSuite() {
    ConnectorTools::SetUpTestSuite();
    fx_ = std::make_unique<zarvo_browser_test::RegistryFixture>();
  }
  static void TearDownTestSuite() {
    fx_.reset();
    ConnectorTools::TearDownTestSuite();
  }
  void SetUp() override {
    ConnectorTools::SetUp();
    zarvo_backend::services::agent_session_service::NewSession s;
    s.user_id = user_;
    s.model = "m";
    conversation_ = zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  }
  void TearDown() override {
    fx_->registry->end(conversation_);
    ConnectorTools::TearDown();
  }
  // The conversation's browser session with `steps` as its recorded trace.
  void record(const std::string& steps) {
    zarvo_backend::services::browser::EgressPolicy policy;
    auto session = fx_->registry->get_or_launch(conversation_, fx_->dir, std::nullopt, false, policy);
    auto lock = session->lock();
    session->trace(lock) =
        platform::json::parse<zarvo_backend::models::web_flow::WebFlow>(R"({"steps":)" + steps + "}").steps;
  }
  std::string save(const std::string& args, bool approval = true) const {
    auto c = ctx(approval);
    c.session_id = conversation_;
    c.browser_sessions = fx_->registry;
    auto result = registry_.execute("save_browser_connector", platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  std::string args(const std::string& extra = "") const {
    return R"({"name":"Listings","target_entity_type_id":")" + type_.str() + "\"" + extra + "}";
  }

  static constexpr const char* kFlow =
      R"([{"action":"navigate","url":"https://www.shop.example.co.uk/list"},)"
      R"({"action":"navigate","url":"https://cdn.example.co.uk/more"},)"
      R"({"action":"extract_records","container":{"fallback_selector":"li.item"},)"
      R"("fields":[{"field":"ref","target":{"fallback_selector":"b"}}]}])";

  static inline std::unique_ptr<zarvo_browser_test::RegistryFixture> fx_;
  Uuid conversation_;
};

TEST_F(BrowserConnectorSave, AFilledTraceIsQueuedApprovedUnderItsIdAndScheduledByKind) {
  EXPECT_EQ(save(args()), "error: Invalid input: no browser session — navigate and extract first");
  record(kFlow);
  const auto text = save(args(R"(,"field_mapping":[{"source_path":"$.ref","target_field":"ref"}])"));
  ASSERT_EQ(text.substr(0, 4), "ok: ") << text;
  const auto answer = platform::json::parse_value(text.substr(4)).as_object();
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"connector_id", "message", "pending_action_id", "status"}));
  const std::string id(answer.at("connector_id").as_string());
  const auto creation = *Uuid::parse(answer.at("pending_action_id").as_string());
  EXPECT_EQ(row(creation).get<std::string>("tool_name"), "create_browser_connector");
  EXPECT_EQ(row(creation).get<std::string>("display_summary"),
            "Agent proposes Browser Connector 'Listings' (3 step(s) → entity type " + type_.str() + ")");
  const auto input = platform::json::parse_value(row(creation).get<std::string>("tool_input"));
  EXPECT_EQ(input.at("write_mode"), "append");
  EXPECT_EQ(input.at("allow_any_public_origin"), false);

  const auto s =
      ok("create_schedule", R"({"name":"B","cron_expression":"0 * * * *","connector_id":")" + id + "\"}");
  EXPECT_EQ(s.at("blocked_on_action_id"), creation.str().c_str());
  const auto schedule_action = *Uuid::parse(s.at("pending_action_id").as_string());
  EXPECT_EQ(
      platform::json::parse_value(row(schedule_action).get<std::string>("tool_input")).at("connector_kind"),
      "browser");
  EXPECT_EQ(approve(schedule_action).status, 400);

  ASSERT_EQ(approve(creation).status, 200);
  const auto stored =
      zarvo_backend::services::browser_connector_service::get(pool(), user_, *Uuid::parse(id));
  EXPECT_EQ(stored.recorded_domains, (bj::array{"example.co.uk"}));
  EXPECT_EQ(stored.field_mapping.as_array().size(), 1u);
  auto scheduled = approve(schedule_action);
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  EXPECT_EQ(action_of(scheduled).at("status"), "executed") << scheduled.body;

  // Without approval it is created at once; the trace stays for another save.
  const auto applied = save(args(), false);
  ASSERT_EQ(applied.substr(0, 4), "ok: ") << applied;
  EXPECT_EQ(platform::json::parse_value(applied.substr(4)).at("status"), "applied");
  EXPECT_EQ(
      count("SELECT count(*) FROM browser_connectors WHERE user_id = $1 AND field_mapping = '[]'::jsonb"), 1);
}

TEST_F(BrowserConnectorSave, TracesThatCannotBecomeAFlowAreRefused) {
  const std::string extract =
      R"({"action":"extract_records","container":{"fallback_selector":"li"},"fields":[{"field":"a","target":{"fallback_selector":"b"}}]})";
  struct Case {
    std::string steps;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"[]", "nothing recorded yet — navigate and extract first"},
      {R"([{"action":"navigate","url":"https://example.com/"}])", "no terminal extraction"},
      {"[" + extract + "," + extract + "]",
       "2 terminal extractions found — a Browser Connector needs exactly one"},
      {R"([{"action":"navigate","url":"https://example.com/"},{"action":"type","target":{"fallback_selector":"#pw"},"text":"••••"},)" +
           extract + "]",
       std::string(library::kLoginTraceText)},
  };
  for (const auto& c : cases) {
    record(c.steps);
    EXPECT_THAT(save(args()), HasSubstr(c.text)) << c.steps;
  }
  EXPECT_EQ(save(R"({"target_entity_type_id":")" + type_.str() + "\"}"),
            "error: Invalid input: missing 'name'");
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM browser_connectors WHERE user_id = $1"), 0);
}

}  // namespace
