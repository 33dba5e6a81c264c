#pragma once
// The one HTTP application of the backend: every registered endpoint behind the
// middleware chain, CORS and request tracing, and a guard that keeps other sites out.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace zarvo_backend {

struct AppState;

// The allowed origins: CORS_ORIGIN's comma-separated entries (trimmed, entries with
// control characters dropped) when set and not empty, else the built-in list of local
// development origins and the desktop web view's. Throws std::runtime_error for an
// entry that is exactly "*".
std::vector<std::string> cors_origins(const char* cors_origin_env);

// Refuses requests that cannot come from this machine's own UI or tools: a missing
// Host header or one that is not a loopback name (with the listener's port, once
// bound), and a
// write (POST, PUT, PATCH, DELETE) or a WebSocket upgrade whose Origin is not an allowed
// origin.
platform::http::Middleware local_request_guard(std::vector<std::string> origins,
                                               std::shared_ptr<const std::atomic<std::uint16_t>> port);

platform::http::Middleware cors_layer(std::vector<std::string> origins);
platform::http::Middleware trace_layer();

// Builds the router with every registered endpoint. With a frontend folder, a request
// that no endpoint matches is served from that folder behind the same layers (an
// unknown "/api/..." path still answers 404). Throws std::runtime_error for an
// unusable CORS_ORIGIN.
platform::http::Router create_router(const AppState& state,
                                     const std::optional<std::filesystem::path>& frontend = std::nullopt);

}  // namespace zarvo_backend
