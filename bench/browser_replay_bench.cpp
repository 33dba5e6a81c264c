// A browser connector's replay of a 200-row table (navigate, wait for the rows, extract them)
// beside the baseline of one `records_js` evaluation of the same table on the page already
// loaded, in the same headless session: the replay's cost over the bare extraction is its
// navigation, its settling and its wait's polls.
#include "zarvo_bench.hpp"

#include <filesystem>
#include <memory>
#include <variant>

#include "platform/json.hpp"
#include "platform/net_address.hpp"
#include "platform/uuid.hpp"
#include "services/browser/browser_connector_executor.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/page_scripts.hpp"
#include "support/fixture_pages.hpp"

namespace browser_replay_bench {

namespace browser = zarvo_backend::services::browser;
namespace executor = zarvo_backend::services::browser_connector_executor;
namespace wf = zarvo_backend::models::web_flow;
namespace fs = std::filesystem;

// Both benchmarks read this step: the flow ends with it and the baseline parses it alone, so the
// two extract the same rows and fields with the same selectors.
constexpr const char* kExtract =
    R"({"action":"extract_records","container":{"fallback_selector":"tr.r"},"fields":[)"
    R"({"field":"n","target":{"fallback_selector":"td.n"}},{"field":"q","target":{"fallback_selector":"td.q"}}]})";

// The destructor body runs before the members are destroyed, so the session and registry
// references are dropped while the fixture pages still exist.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("zarvo-bench-replay-" + platform::Uuid::v4().str());
  zarvo_test::FixturePages pages;
  std::shared_ptr<browser::BrowserSessionRegistry> registry;
  std::shared_ptr<browser::BrowserSession> session;
  wf::WebFlow flow;

  Bench() {
    std::string html = "<!doctype html><html><body><table>";
    // Row 7 becomes a tr.r holding "Row 7" in td.n and "7" in td.q. The classes must match the
    // selectors in kExtract, and the count of 200 must match the checks in both benchmarks.
    for (int i = 0; i < 200; ++i)
      html += "<tr class=\"r\"><td class=\"n\">Row " + std::to_string(i) + "</td><td class=\"q\">" +
              std::to_string(i) + "</td></tr>";
    pages.add("/table", html + "</table></body></html>");
    registry =
        std::make_shared<browser::BrowserSessionRegistry>(dir, browser::launch_settings_from_environment());
    // Loopback is named twice, as an address range in private_allow and as the recorded domain
    // 127.0.0.1. The session gets the policy returned by with_recorded_domains, not base itself.
    browser::EgressPolicy base;
    base.phase = browser::EgressPhase::Replay;
    base.private_allow = {platform::net::parse_cidr("127.0.0.0/8")};
    session = registry->get_or_launch(platform::Uuid::v4(), dir, std::nullopt, false,
                                      base.with_recorded_domains({"127.0.0.1"}));
    // Parsed once here, so no iteration pays for it. The wait uses the same tr.r selector as the
    // extraction's container.
    flow = platform::json::parse<wf::WebFlow>(
        std::string(R"({"steps":[{"action":"navigate","url":")") + pages.url("/table") +
        R"("},{"action":"wait","until":{"kind":"element","target":{"fallback_selector":"tr.r"}}},)" +
        kExtract + "]}");
  }
  // The session goes before the registry that launched it, and both before the folder they were
  // given. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Bench() {
    session.reset();
    registry.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which each benchmark makes ahead of its timing loop, so the browser
// launch is not measured.
Bench& shared() {
  static Bench bench;
  return bench;
}

void BM_ReplayNavigateWaitExtract200Rows(benchmark::State& state) {
  auto& b = shared();
  const zarvo_backend::models::browser_connector::BrowserConnector connector;
  for (auto _ : state) {
    const auto result = executor::replay_steps(*b.session, b.flow, connector);
    const auto* records = std::get_if<std::vector<boost::json::value>>(&result);
    if (!records || records->size() != 200) state.SkipWithError("the replay did not give 200 records");
  }
}
BENCHMARK(BM_ReplayNavigateWaitExtract200Rows)->Unit(benchmark::kMillisecond);

// Never navigates: it relies on the replay benchmark, registered before it, having left the table
// in the shared session. Registration order therefore matters.
void BM_RecordsJsOnTheLoadedTable(benchmark::State& state) {
  auto& b = shared();
  const auto parsed = platform::json::parse<wf::WebFlowStep>(kExtract);
  // A reference into parsed, which must outlive it. std::get throws if kExtract ever parses to
  // another kind of step.
  const auto& step = std::get<wf::WebFlowStep::ExtractRecords>(parsed.kind);
  const auto script = browser::dom::records_js(step.container, step.fields);
  // Taken once and held for the whole loop, so the iterations time the evaluation without locking.
  auto lock = b.session->lock();
  const auto page = b.session->active_page(lock);
  for (auto _ : state) {
    const auto rows = b.session->evaluate(lock, page, script);
    if (!rows.is_array() || rows.as_array().size() != 200) state.SkipWithError("the page lost its table");
  }
}
BENCHMARK(BM_RecordsJsOnTheLoadedTable)->Unit(benchmark::kMillisecond);

}  // namespace browser_replay_bench

BENCHMARK_MAIN();
