// URL and query-string parsing of routes: the router holds every pattern of the route
// table, a request target (path and query, as a client sends it) is matched against them,
// and the matched handler reads its captures as UUIDs and the query string into the query
// records of two routes. Whatever the target, the router answers (it never throws), only
// with statuses that a reader's refusal or the match gives.

#include <set>
#include <string>

#include "platform/http.hpp"
#include "platform/request_readers.hpp"
#include "platform/uuid.hpp"
#include "route_table.hpp"
#include "routes/entities/orchestration.hpp"
#include "routes/processes/monitor.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace http = platform::http;

http::Response read_everything(http::Request& request) {
  for (const auto& [name, value] : request.captures) {
    if (name.ends_with("id")) (void)http::read_path<platform::Uuid>(http::Captures{{name, value}});
  }
  (void)http::read_query<zarvo_backend::routes::monitor::MonitorQuery>(request.query);
  (void)http::read_query<zarvo_backend::routes::orchestration::GlobalSearchQuery>(request.query);
  (void)request.query_pairs();
  return http::Response::text(200, "ok");
}

const http::Router& router() {
  static const http::Router built = [] {
    http::Router r;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& endpoint : zarvo_backend::route_table::endpoints()) {
      if (!seen.emplace(std::string(endpoint.method), std::string(endpoint.path)).second) continue;
      r.route(http::parse_method(endpoint.method), endpoint.path, read_everything);
    }
    return r;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  const auto method = kMethods[input.byte() % 7];
  const std::string_view target = input.rest();
  http::Request request;
  request.method = http::parse_method(method);
  request.method_text = method;
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  const http::Response response = router().handle(request);
  ZARVO_FUZZ_CHECK(response.status == 200 || response.status == 400 || response.status == 404 ||
                       response.status == 405 || response.status == 422,
                   "status %d for %.*s", response.status, static_cast<int>(target.size()), target.data());
  (void)router().options_for(request.method, request.path);
  (void)http::percent_decode(target, size % 2 == 0);
  return 0;
}
