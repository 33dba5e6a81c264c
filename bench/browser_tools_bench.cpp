// The browser tools' own cost over the page script they run: browser_navigate plus
// browser_snapshot of a 2,000-element page served on 127.0.0.1, beside the baseline of one raw
// evaluation of the snapshot's page script over the same loaded page through the same
// debugging session.
#include "zarvo_bench.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <memory>

#include "agent/tool.hpp"
#include "agent/tools/browser/browser_tools.hpp"
#include "platform/net_address.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/page_scripts.hpp"
#include "support/fixture_pages.hpp"

namespace browser_tools_bench {

namespace browser = zarvo_backend::services::browser;
namespace nav = zarvo_backend::agent::tools::browser_nav;
namespace fs = std::filesystem;

// One browser session serves both benchmarks. The conversation id ties the parts together: the
// session is launched under it, the tools receive it in ctx, and the raw benchmark looks the
// session up by it.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("zarvo-bench-tools-" + platform::Uuid::v4().str());
  zarvo_test::FixturePages pages;
  std::shared_ptr<browser::BrowserSessionRegistry> registry;
  platform::Uuid conversation = platform::Uuid::v4();
  zarvo_backend::agent::tool::ToolContext ctx;
  std::string navigate_args;

  Setup() {
    // 2,000 elements: 500 list items, each with a button, a span and a link.
    std::string body = "<!doctype html><title>Big</title><body><h1>Catalogue</h1><ul>";
    // Each pass adds four elements (li, button, span and a), so 500 passes give the 2,000. Item 3
    // has the button "Item 3", the text "price 3" and a link to "#3", a fragment of the same page.
    for (int i = 0; i < 500; ++i)
      body += "<li><button>Item " + std::to_string(i) + "</button><span>price " + std::to_string(i) +
              "</span><a href=\"#" + std::to_string(i) + "\">more</a></li>";
    body += "</ul>";
    pages.add("/big", body);
    registry =
        std::make_shared<browser::BrowserSessionRegistry>(dir, browser::launch_settings_from_environment());
    browser::EgressPolicy policy;
    // Names the loopback range, because the page is served from this machine.
    policy.private_allow = {platform::net::parse_cidr("127.0.0.0/8")};
    // Launched here so that the browser's start stays out of the timings. The returned session is
    // not kept, since later code finds it by the conversation id.
    registry->get_or_launch(conversation, dir, std::nullopt, false, policy);
    ctx.session_id = conversation;
    ctx.browser_sessions = registry;
    ctx.is_local = true;
    navigate_args = R"({"url":")" + pages.url("/big") + R"("})";
  }
  // Ends the session before the folder it was launched with is deleted. Removal errors go to ec,
  // because an exception leaving a destructor would end the program.
  ~Setup() {
    registry->end(conversation);
    registry.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Every iteration loads the page again before the snapshot, so the time covers navigation as well
// as the outline. The arguments are parsed once, ahead of the loop.
void BM_NavigateAndSnapshotTools(benchmark::State& state) {
  auto& s = setup();
  const nav::BrowserTool navigate(nav::BrowserAction::Navigate);
  const nav::BrowserTool snapshot(nav::BrowserAction::Snapshot);
  const auto nav_args = boost::json::parse(s.navigate_args);
  for (auto _ : state) {
    if (navigate.call(nav_args, s.ctx).is_error()) state.SkipWithError("navigation failed");
    const auto outline = snapshot.call(boost::json::object{}, s.ctx);
    if (outline.is_error()) state.SkipWithError("snapshot failed");
    // Using the size keeps the snapshot's result observable to the optimiser.
    benchmark::DoNotOptimize(outline.content.size());
  }
}
BENCHMARK(BM_NavigateAndSnapshotTools)->Unit(benchmark::kMillisecond);

// Loads the page itself before timing starts, so it gives the same measurement whether or not the
// tools benchmark ran first. The lock is held until the function returns, and the loop holds
// nothing but the evaluation.
void BM_RawSnapshotScript(benchmark::State& state) {
  auto& s = setup();
  auto session = s.registry->get(s.conversation);
  auto lock = session->lock();
  const auto page = session->active_page(lock);
  session->navigate(lock, page, s.pages.url("/big"));
  // The limit is the browser tools' own default constant, so a change to that default reaches this
  // baseline too.
  const auto script = browser::dom::snapshot_js(nav::kDefaultTextChars);
  for (auto _ : state) benchmark::DoNotOptimize(session->evaluate(lock, page, script));
}
BENCHMARK(BM_RawSnapshotScript)->Unit(benchmark::kMillisecond);

}  // namespace browser_tools_bench

BENCHMARK_MAIN();
