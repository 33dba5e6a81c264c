/*
 * Builds the backend's HTTP application from the route registry and supplies three of the
 * middlewares around it. Each middleware factory returns a lambda that either answers by itself or
 * passes the request on through next. create_router reads the allowed origins once, adds one route
 * per registered endpoint, optionally a fallback for the web UI's files, and then the layers. The
 * same origin list goes to cors_layer and local_request_guard, so both judge an Origin header by
 * one rule.
 */
#include "router.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app_state.hpp"
#include "error.hpp"
#include "middleware.hpp"
#include "platform/log.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend {

namespace http = platform::http;

namespace {

constexpr std::string_view kTraceTarget = "zarvo_backend::request";
constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "content-type,authorization,accept,x-zarvo-connection,x-zarvo-tenant";
// Answers differ by these request headers, so a cache has to keep them apart; cors_layer sends
// this list with each response.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Local development servers of the web UI and the desktop web view's own origin.
const std::vector<std::string> kBuiltInOrigins = {
    "http://localhost:5173", "http://localhost:5174", "http://localhost:5175", "http://localhost:5185",
    "http://127.0.0.1:5173", "http://127.0.0.1:5175", "http://127.0.0.1:5185", "app://host",
};

// The cast to unsigned char matters: std::isspace is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Tab is let through, DEL (127) is not. The unsigned loop variable keeps bytes from 128 up out of
// the "below 32" test, so UTF-8 text passes.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

bool is_write(http::Method m) {
  return m == http::Method::Post || m == http::Method::Put || m == http::Method::Patch || m == http::Method::Delete;
}

bool allowed(const std::vector<std::string>& origins, std::string_view origin) {
  for (const auto& o : origins)
    if (o == origin) return true;
  return false;
}

// Splits "host:port" (or "[v6]:port"); the port is empty when absent.
std::pair<std::string_view, std::string_view> split_host(std::string_view host) {
  // A bracketed IPv6 address holds colons of its own: cutting "[::1]" at its last colon would give
  // "[:" and "1]". The brackets stay in the name, as the guard compares against "[::1]";
  // "[::1]:8080" gives "[::1]" and "8080".
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // An unclosed bracket makes the whole text the name, which equals no loopback name and is
    // therefore refused by the guard.
    if (close == std::string_view::npos) return {host, {}};
    std::string_view rest = host.substr(close + 1);
    return {host.substr(0, close + 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
  }
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

}  // namespace

std::vector<std::string> cors_origins(const char* env) {
  if (!env || !*env) return kBuiltInOrigins;
  std::vector<std::string> out;
  std::string_view rest(env);
  for (;;) {
    auto comma = rest.find(',');
    // Without a further comma the position is npos and substr takes all that is left, so the last
    // entry goes through the same checks before the loop ends.
    std::string entry = trim(rest.substr(0, comma));
    // Tested after trimming, so " * " throws too; a star inside a longer entry is kept as plain
    // text and matches only itself.
    if (entry == "*")
      throw std::runtime_error(
          "CORS_ORIGIN may not hold the wildcard \"*\": list the allowed origins explicitly");
    if (!has_control(entry)) out.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

http::Middleware local_request_guard(std::vector<std::string> origins,
                                     std::shared_ptr<const std::atomic<std::uint16_t>> port) {
  return [origins = std::move(origins), port = std::move(port)](http::Request& request,
                                                                const http::Next& next) {
    // A request without Host cannot show which server it was meant for: refused like a
    // foreign one.
    auto host = request.header("host");
    if (!host) return http::Response::text(403, "Refused: the Host header does not name this server");
    auto [name, host_port] = split_host(*host);
    bool loopback = http::iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
    // Loaded anew for each request, so a guard built before the listener is bound picks up the
    // port later. A null pointer or 0 means the port is not known yet, and then only the name is
    // checked.
    std::uint16_t bound = port ? port->load() : 0;
    // Compared as text: with port 8080 bound, "localhost:8080" passes, while a bare "localhost"
    // has an empty port and is refused.
    bool port_ok = bound == 0 || host_port == std::to_string(bound);
    if (!loopback || !port_ok)
      return http::Response::text(403, "Refused: the Host header does not name this server");
    // A WebSocket upgrade is a GET, but what it opens acts like a write: any site could
    // watch the user's files through it. So does an MCP session, whose tools reach the
    // user's rows.
    if (is_write(request.method) || request.is_websocket_upgrade() || request.path == "/api/mcp/sse") {
      // A request without Origin passes here: browsers attach the header to cross-site writes and
      // WebSocket handshakes, whereas command line tools usually send none.
      if (auto origin = request.header("origin"); origin && !allowed(origins, *origin))
        return http::Response::text(403, "Refused: cross-site request from an origin that is not allowed");
    }
    return next(request);
  };
}

http::Middleware cors_layer(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Request& request, const http::Next& next) {
    auto origin = request.header("origin");
    const bool origin_allowed = origin && allowed(origins, *origin);
    // OPTIONS is answered right here and goes no further down the chain, so the endpoints need no
    // OPTIONS routes of their own.
    http::Response response = request.method == http::Method::Options ? http::Response::empty(200) : next(request);
    if (request.method == http::Method::Options) {
      response.headers.set("access-control-allow-methods", std::string(kAllowMethods));
      response.headers.set("access-control-allow-headers", std::string(kAllowHeaders));
    }
    // Echoes the one matching origin instead of a list, since the header can hold only a single
    // origin. For other origins it is left out, and the browser then keeps the answer from the
    // calling page.
    if (origin_allowed) response.headers.set("access-control-allow-origin", std::string(*origin));
    response.headers.set("vary", std::string(kVary));
    return response;
  };
}

http::Middleware trace_layer() {
  return [](http::Request& request, const http::Next& next) {
    // The steady clock keeps the latency right even if the system time is changed during the
    // request.
    const auto started = std::chrono::steady_clock::now();
    const std::string uri = request.query.empty() ? request.path : request.path + "?" + request.query;
    // The version is a two-digit number whose last digit is the minor version: 11 is logged as
    // HTTP/1.1.
    platform::log::debug(kTraceTarget, "started processing request method={} uri={} version=HTTP/1.{}",
                         request.method_text, uri, request.version % 10);
    http::Response response = next(request);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The error line repeats method and uri so that it can be read alone when debug output is off;
    // a 404 or 403 still counts as finished processing.
    if (response.status >= 500) {
      platform::log::error(kTraceTarget, "response failed method={} uri={} status={} latency={} ms",
                           request.method_text, uri, response.status, ms);
    } else {
      platform::log::debug(kTraceTarget, "finished processing request status={} latency={} ms", response.status, ms);
    }
    return response;
  };
}

http::Router create_router(const AppState& state, const std::optional<std::filesystem::path>& frontend) {
  const auto origins = cors_origins(std::getenv("CORS_ORIGIN"));
  // One const copy of the state is shared by all route lambdas, which keeps it alive as long as
  // the router holds them.
  auto shared = std::make_shared<const AppState>(state);

  routes::RouteRegistry registry;
  routes::register_all(registry);

  http::Router router;
  router.on_exception(error::map_exception);
  for (const auto& r : registry.all()) {
    // The registry is local to this function, so the lambda below copies the handler instead of
    // keeping a reference to the entry.
    const auto& ep = *r.endpoint;
    http::RouteOptions options;
    options.body_limit = ep.body_limit;
    // Strictly above the default: a route with the 2 MiB limit does not stream, while a 512 MiB
    // snapshot upload goes to a file instead of being gathered in memory.
    options.stream_body_to_file = ep.body_limit > route_table::kDefaultBodyLimit;
    router.route(http::parse_method(ep.method), ep.path,
                 [shared, handler = r.handler](http::Request& request) { return handler(*shared, request); },
                 options);
  }
  if (frontend) {
    // Set before the layers, so the files are served behind the same guards as the API.
    router.fallback([files = http::static_files(*frontend)](http::Request& request) {
      // The web UI's own routes never start with /api: an unknown API path is an error
      // for its caller, not a page.
      if (request.path == "/api" || request.path.starts_with("/api/")) return http::Response::empty(404);
      return files(request);
    });
  }
  router.layer(middleware::org_write_guard());
  router.layer(middleware::resolve_tenant(state));
  router.layer(middleware::resolve_connection(state));
  router.layer(trace_layer());
  router.layer(cors_layer(origins));
  // The guard takes the state's port holder itself, not its present value, so the port can be
  // filled in after the router is built.
  router.layer(local_request_guard(origins, state.server_port));
  return router;
}

}  // namespace zarvo_backend
