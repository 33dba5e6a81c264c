// The outbound settings read from the environment at start-up, and what the web tools get of
// them.
#include <gtest/gtest.h>

#include "agent/tools/web/web_settings.hpp"
#include "app_state.hpp"
#include "llm_core/gemini.hpp"
#include "outbound_environment.hpp"
#include "support/test_util.hpp"

namespace {

using zarvo_test::ScopedEnv;
namespace web = zarvo_backend::agent::tools::web;

// All five variables are overridden before the read, so that values set in the shell running the
// tests can't affect the result. With nothing configured there are no warnings, and the allow list
// is empty.
TEST(OutboundEnvironment, TheDefaultsAreThePublicEndpointsAndNoAllowList) {
  ScopedEnv a("ZARVO_OUTBOUND_ALLOW_CIDRS", nullptr), g("ZARVO_GEMINI_URL", nullptr),
      e("ZARVO_EXA_API_URL", nullptr), m("ZARVO_EXA_MCP_URL", nullptr), y("ZARVO_YOUTUBE_URL", nullptr);
  zarvo_backend::AppState state;
  EXPECT_TRUE(zarvo_backend::read_outbound_environment(state).empty());
  EXPECT_EQ(state.gemini_base_url, zarvo_llm_core::gemini::kBaseUrl);
  EXPECT_EQ(state.exa_api_base_url, web::kExaApiBaseUrl);
  EXPECT_EQ(state.exa_mcp_base_url, web::kExaMcpBaseUrl);
  EXPECT_EQ(state.youtube_base_url, web::kYoutubeBaseUrl);
  EXPECT_TRUE(state.outbound_allow.empty());
}

TEST(OutboundEnvironment, VariablesSetTheAddressesAndTheAllowListOnce) {
  ScopedEnv a("ZARVO_OUTBOUND_ALLOW_CIDRS", "127.0.0.1/32, fd00::/8"),
      g("ZARVO_GEMINI_URL", "http://127.0.0.1:9/"), e("ZARVO_EXA_API_URL", "ftp://nope"),
      m("ZARVO_EXA_MCP_URL", "http://127.0.0.1:8"), y("ZARVO_YOUTUBE_URL", "http://127.0.0.1:7");
  zarvo_backend::AppState state;
  auto warnings = zarvo_backend::read_outbound_environment(state);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "ZARVO_EXA_API_URL is not an http(s) URL; using https://api.exa.ai");
  EXPECT_EQ(state.gemini_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(state.exa_mcp_base_url, "http://127.0.0.1:8");
  ASSERT_EQ(state.outbound_allow.size(), 2u);
  // Use only EXPECT after this call: a failed ASSERT would return from the test before the
  // settings are reset at its end.
  zarvo_backend::install_web_tool_settings(state);
  auto installed = web::installed_settings();
  EXPECT_EQ(installed.outbound.allow.size(), 2u);
  EXPECT_EQ(installed.youtube.base_url, "http://127.0.0.1:7");
  EXPECT_EQ(installed.oembed_base_url, state.oembed_base_url);
  EXPECT_EQ(web::gemini_base(installed), "http://127.0.0.1:9");
  install_settings(web::WebToolSettings{});  // later tests see the defaults again
}

TEST(OutboundEnvironment, ABadRangeLeavesTheListEmpty) {
  ScopedEnv a("ZARVO_OUTBOUND_ALLOW_CIDRS", "127.0.0.1/32,10.0.0.0/99");
  zarvo_backend::AppState state;
  auto warnings = zarvo_backend::read_outbound_environment(state);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "ZARVO_OUTBOUND_ALLOW_CIDRS ignored: not an address range: '10.0.0.0/99'");
  EXPECT_TRUE(state.outbound_allow.empty());
}

}  // namespace
