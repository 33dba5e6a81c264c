// fetch_url of a 4 MiB article page (paragraphs, navigation, tables, scripts) served by the
// scripted server on 127.0.0.1, beside a bare GET of the same page through
// platform::http_client in the same run: the difference is the outbound screen, the pinned
// connection, the body cap, the charset decoding, the HTML parse, the text walk and the
// cleaning.

#include "zarvo_bench.hpp"

#include <boost/json/object.hpp>
#include <string>

#include "agent/tools/web/fetch_url.hpp"
#include "platform/http_client.hpp"
#include "support/fake_llm_server.hpp"

namespace fetch_url_bench {

using namespace std::chrono_literals;
namespace web = zarvo_backend::agent::tools::web;
using zarvo_backend::agent::tools::fetch_url::FetchUrlTool;

// An article page of just under 4 MiB.
const std::string& article_page() {
  static const std::string page = [] {
    std::string html =
        "<!doctype html><html><head><title>t</title><style>p{margin:0}</style><script>var "
        "x=1;</script></head>"
        "<body><header><nav><a href=/>Home</a> <a href=/a>About</a></nav></header><main><article>";
    int n = 0;
    while (html.size() < 4 * 1024 * 1024 - 4096) {
      html += "<h2>Section " + std::to_string(n) +
              "</h2><p>The quick brown fox jumps over the lazy dog, "
              "caf\xC3\xA9 and <em>na\xC3\xAFve</em> words with  spaces \t and <a href=/x>links</a>.</p>";
      if (n % 10 == 0) html += "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>";
      if (n % 25 == 0) html += "<aside>related</aside><script>track(" + std::to_string(n) + ")</script>";
      ++n;
    }
    html += "</article></main><footer>foot</footer></body></html>";
    return html;
  }();
  return page;
}

struct Server {
  Server() { server.set_fallback(zarvo_test::Reply::text(200, article_page(), "text/html; charset=utf-8")); }
  zarvo_test::FakeLlmServer server;
};

Server& page_server() {
  static Server s;
  return s;
}

void BM_BareGet(benchmark::State& state) {
  auto& s = page_server();
  platform::http_client::Client client;
  platform::http_client::Request request{.url = s.server.url("/article")};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = client.send(request, 20s);
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FetchUrl(benchmark::State& state) {
  auto& s = page_server();
  web::WebToolSettings settings;
  settings.outbound.allow = platform::net::parse_cidr_list("127.0.0.1/32");
  FetchUrlTool tool(settings);
  const std::string url = s.server.url("/article");
  std::size_t chars = 0;
  for (auto _ : state) {
    auto result = tool.call(boost::json::object{{"url", url}, {"max_chars", 262144}}, {});
    chars = result.content.size();
    benchmark::DoNotOptimize(result.content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * article_page().size()));
  state.counters["result_bytes"] = static_cast<double>(chars);
}

// The text extraction alone (parse, walk, cleaning) of the same page, without the transfer.
void BM_ExtractOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto text = zarvo_backend::agent::tools::fetch_url::extract_page_text(article_page());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * article_page().size()));
}

BENCHMARK(BM_BareGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FetchUrl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace fetch_url_bench

BENCHMARK_MAIN();
