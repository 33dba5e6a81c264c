/*
 * Lets a caller manage tag bindings and ignored tags, and scan folders for tags. The short
 * handlers get pool and user together from caller_of, make one service call and answer with its
 * result or a 204. The scan differs: it checks its input in the handler, then moves the pool and
 * the folder list into a deferred task that produces the answer. No state is kept here between
 * requests.
 */
#include "routes/workflows/tag_bindings.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/workflows/tag_binding.hpp"
#include "models/workflows/tag_scan.hpp"
#include "routes/handler_support.hpp"
#include "routes/record_routes.hpp"
#include "services/workflows/tag_binding_service.hpp"
#include "services/workflows/tag_scanner.hpp"

namespace zarvo_backend::routes::tag_bindings {

namespace http = platform::http;
namespace service = services::tag_binding_service;
namespace m = models::tag_binding;
using error::AppError;

http::Response list_bindings(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  return json_ok(service::list_bindings(*caller.pool, caller.user.user_id));
}

// A creation answers through json_created, the counterpart of json_ok used for reads and updates.
http::Response create_binding(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<m::CreateTagBindingRequest>(request);
  return json_created(service::create_binding(*caller.pool, caller.user.user_id, body));
}

http::Response update_binding(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<m::UpdateTagBindingRequest>(request);
  // The user id goes in with the binding id, so the service can tell a binding of this caller from
  // one of another user.
  return json_ok(service::update_binding(*caller.pool, caller.user.user_id, id, body));
}

http::Response delete_binding(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  service::delete_binding(*caller.pool, caller.user.user_id, id);
  return http::Response::empty(204);
}

http::Response list_ignored(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  return json_ok(service::list_ignored_tags(*caller.pool, caller.user.user_id));
}

http::Response add_ignored(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<m::AddIgnoredTagRequest>(request);
  return json_created(service::add_ignored_tag(*caller.pool, caller.user.user_id, body));
}

// An ignored tag is addressed by its own text, not by an id, so the capture is read as a string
// where the binding routes read a Uuid.
http::Response remove_ignored(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto tag = http::read_path<std::string>(request.captures);
  service::remove_ignored_tag(*caller.pool, caller.user.user_id, tag);
  return http::Response::empty(204);
}

// The caller and body are read before the mode is checked, so a malformed body is reported first
// even where scanning is disabled. Both are non-const because their contents are moved out, the
// roots into a filtered list and the pool into the task.
http::Response run_tag_scan(const AppState& state, http::Request& request) {
  auto caller = caller_of(state, request);
  auto body = json_body<models::tag_scan::ScanRequest>(request);
  // A set gateway means cloud mode, where the scan is refused before any folder is looked at.
  if (state.gateway) throw AppError::bad_request("Tag scanning is disabled in cloud mode.");
  // Empty strings are dropped before the list is tested: ["", "/a"] scans "/a" alone, while ["",
  // ""] is refused just like an empty list.
  std::vector<std::string> roots;
  for (auto& root : body.roots)
    if (!root.empty()) roots.push_back(std::move(root));
  if (roots.empty()) throw AppError::bad_request("No filesystem roots provided for scan.");
  // The walk is as long as the folders are large: it runs in a task of its own.
  return http::defer_to(
      long_work::models(), http::OnLeave::RunOn,
      [pool = std::move(caller.pool), user_id = caller.user.user_id,
       roots = std::move(roots)](std::stop_token stop) {
        // The lambda owns the pool, the user id and the roots, since the handler's locals are gone
        // by the time it runs; do not capture any of them by reference.
        return json_ok(services::tag_scanner::scan_user_files(*pool, user_id, roots, std::move(stop)));
      });
}

// Ignored tags have no update route: changing one means removing it and adding another.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/automation/tag-bindings", list_bindings);
  registry.add("POST", "/api/automation/tag-bindings", create_binding);
  registry.add("PATCH", "/api/automation/tag-bindings/{id}", update_binding);
  registry.add("DELETE", "/api/automation/tag-bindings/{id}", delete_binding);
  registry.add("GET", "/api/automation/ignored-tags", list_ignored);
  registry.add("POST", "/api/automation/ignored-tags", add_ignored);
  registry.add("DELETE", "/api/automation/ignored-tags/{tag}", remove_ignored);
  registry.add("POST", "/api/automation/tag-scan", run_tag_scan);
}

}  // namespace zarvo_backend::routes::tag_bindings
