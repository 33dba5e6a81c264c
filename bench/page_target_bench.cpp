// Resolving an element target in a real page: `tag_js` for a role-and-name target on a page of
// 5,000 elements, beside the baseline of a bare querySelectorAll('*') count over the same
// debugging session (the cost of one evaluation round trip and a plain walk of the page).
#include "zarvo_bench.hpp"

#include <filesystem>
#include <memory>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/page_scripts.hpp"

namespace page_target_bench {

namespace browser = zarvo_backend::services::browser;
namespace fs = std::filesystem;

struct Page {
  fs::path dir = fs::temp_directory_path() / ("zarvo-bench-browser-" + platform::Uuid::v4().str());
  std::shared_ptr<browser::BrowserSessionRegistry> registry;
  std::shared_ptr<browser::BrowserSession> session;
  browser::Page page;

  Page() {
    registry =
        std::make_shared<browser::BrowserSessionRegistry>(dir, browser::launch_settings_from_environment());
    session = registry->get_or_launch(platform::Uuid::v4(), dir, std::nullopt, false, {});
    auto lock = session->lock();
    page = session->active_page(lock);
    // 5,000 elements: 1,250 list items, each with a button, a span and a link.
    session->evaluate(lock, page, R"JS((() => {
      const parts = [];
      for (let i = 0; i < 1250; i++)
        parts.push('<li><button>Item ' + i + '</button><span>price ' + i + '</span><a href="#' + i + '">more</a></li>');
      document.body.innerHTML = '<ul>' + parts.join('') + '</ul>';
      return document.querySelectorAll('*').length;
    })())JS");
  }
  ~Page() {
    session.reset();
    registry.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Page& shared_page() {
  static Page page;
  return page;
}

void BM_BareQuerySelectorAllCount(benchmark::State& state) {
  auto& p = shared_page();
  auto lock = p.session->lock();
  for (auto _ : state)
    benchmark::DoNotOptimize(p.session->evaluate(lock, p.page, "document.querySelectorAll('*').length"));
}
BENCHMARK(BM_BareQuerySelectorAllCount)->Unit(benchmark::kMillisecond);

void BM_TagRoleAndNameTarget(benchmark::State& state) {
  auto& p = shared_page();
  const auto target = platform::json::parse<zarvo_backend::models::web_flow::ElementTarget>(
      R"({"role":"button","name":"Item 1249","name_match":"exact"})");
  const auto script = browser::dom::tag_js(target);
  auto lock = p.session->lock();
  for (auto _ : state) {
    const auto found = p.session->evaluate(lock, p.page, script);
    if (!found.as_bool()) state.SkipWithError("the target did not resolve");
  }
}
BENCHMARK(BM_TagRoleAndNameTarget)->Unit(benchmark::kMillisecond);

}  // namespace page_target_bench

BENCHMARK_MAIN();
