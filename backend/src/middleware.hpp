#pragma once
// The request middleware: the request's connection and tenant, and the organisation
// write guard.

#include <optional>
#include <string_view>

#include "platform/http.hpp"

namespace zarvo_backend {

struct AppState;

namespace middleware {

inline constexpr std::string_view kConnectionHeader = "x-zarvo-connection";
inline constexpr std::string_view kTenantHeader = "x-zarvo-tenant";
inline constexpr std::string_view kReadOnlyText = "Read-only access: your role does not allow write operations";

// The first value of a header when every byte is a tab or printable ASCII; else none.
std::optional<std::string_view> usable_header(const platform::http::Request& request, std::string_view name);

platform::http::Middleware resolve_connection(const AppState& state);
platform::http::Middleware resolve_tenant(const AppState& state);
platform::http::Middleware org_write_guard();

}  // namespace middleware
}  // namespace zarvo_backend
