/*
 * Attaches a resolved connection to a request and turns away writes by viewers. Both resolvers
 * look a header up in the connection registry and store what they find as a request extension; a
 * failed lookup stores nothing and the request still goes on. The write guard reads that
 * extension, so it must run after them to see the connection's role.
 */
#include "middleware.hpp"

#include <cstdlib>

#include "app_state.hpp"
#include "connection_registry.hpp"

namespace zarvo_backend::middleware {

namespace http = platform::http;
using connection_registry::ResolvedConnection;

namespace {

ResolvedConnection resolved_from(const connection_registry::ConnectionEntry& entry) {
  return ResolvedConnection{entry.id, entry.pool, entry.org_user_id, entry.org_role};
}

bool is_write(http::Method m) {
  return m == http::Method::Post || m == http::Method::Put || m == http::Method::Patch || m == http::Method::Delete;
}

}  // namespace

std::optional<std::string_view> usable_header(const http::Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return std::nullopt;
  // Tab is the one control byte let through. A single byte of 127 or above, as in UTF-8 text,
  // rejects the whole value, while an empty value passes.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

http::Middleware resolve_connection(const AppState& state) {
  return [connections = state.connections](http::Request& request, const http::Next& next) {
    std::string_view wanted = connections->default_id();
    // An unknown id in the header does not fall back to the default: get() finds no entry and no
    // connection is attached.
    if (auto header = usable_header(request, kConnectionHeader)) wanted = *header;
    if (const auto* entry = connections->get(wanted)) request.set_extension(resolved_from(*entry));
    return next(request);
  };
}

http::Middleware resolve_tenant(const AppState& state) {
  return [connections = state.connections](http::Request& request, const http::Next& next) {
    if (auto header = usable_header(request, kTenantHeader)) {
      if (auto entry = connections->get_tenant(*header)) {
        request.set_extension(resolved_from(*entry));
        request.set_extension(connection_registry::TenantContext{
            std::string(*header), entry->org_user_id.value_or(platform::Uuid())});
      }
    }
    return next(request);
  };
}

http::Middleware org_write_guard() {
  return [](http::Request& request, const http::Next& next) {
    std::optional<auth::OrgRole> role;
    const auto* resolved = request.extension<ResolvedConnection>();
    // The connection's own role wins over ZARVO_ORG_ROLE. With neither, the role stays empty,
    // which never equals Viewer, so the write passes.
    if (resolved && resolved->org_role) {
      role = resolved->org_role;
    } else if (const char* env = std::getenv("ZARVO_ORG_ROLE")) {
      role = auth::org_role_from_str(env);
    }
    if (role == auth::OrgRole::Viewer && is_write(request.method))
      return http::Response::text(403, std::string(kReadOnlyText));
    return next(request);
  };
}

}  // namespace zarvo_backend::middleware
