// The enrolled folders' routes: list, create (two-phase when the output folder is missing),
// switch on or off, delete, and the scans run now. A scan walks and hashes whole folders, so it
// runs on a task of its own with the request's stop token and holds no handler slot.

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "platform/http.hpp"
#include "platform/uuid.hpp"
#include "routes/handler_support.hpp"
#include "routes/ingest/smart_ingest.hpp"
#include "services/ingest/documents/smart_ingest_enrollment_service.hpp"
#include "services/ingest/documents/smart_ingest_scan_service.hpp"

namespace zarvo_backend::routes::smart_ingest {

namespace {

namespace http = platform::http;
namespace enrol = services::smart_ingest_enrollment_service;
namespace scan = services::smart_ingest_scan_service;
using error::AppError;
using platform::Uuid;

http::Response list_enrollments(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(enrol::list(*pool, user.user_id));
}

// The whole body goes to enrol::create, so both phases of creation run through this one handler
// and its answer. Which phase a request is in has to be read from the body and the service's
// result; nothing is remembered here between the two calls.
http::Response create_enrollment(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<enrol::CreateEnrollmentRequest>(request);
  return json_ok(enrol::create(*pool, user.user_id, body));
}

// Only body.enabled reaches the service, next to the id from the path. The switch is the one thing
// this route changes.
http::Response update_enrollment(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<enrol::UpdateEnrollmentRequest>(request);
  return json_ok(enrol::update(*pool, user.user_id, id, body.enabled));
}

http::Response delete_enrollment(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  enrol::remove(*pool, user.user_id, http::read_path<Uuid>(request.captures));
  return http::Response::empty(204);
}

// The look-up runs in the handler and only the scan is deferred. An unknown id is thus refused at
// once, without a task being handed to the walks executor.
http::Response scan_enrollment_now(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  auto enrollment = enrol::find(*pool, user.user_id, id);
  // An empty result must be caught before the enrollment is dereferenced and moved into the task
  // below. The search is made with the user's id and the enrollment's id together.
  if (!enrollment) throw AppError::not_found("not found");
  return http::defer_to(long_work::walks(), http::OnLeave::RunOn,
                        [pool, enrollment = std::move(*enrollment)](std::stop_token stop) {
                          // The task runs after the handler has returned, so it owns what it
                          // needs: a copy of pool and the enrollment moved in. Capturing the
                          // request, the state or a local by reference would leave it dangling.
                          return json_ok(scan::scan_one(*pool, enrollment, stop));
                        });
}

// Has no look-up to make first, so the scan is deferred straight away. Only the user's id is
// copied into the task, as owner, and it limits the call to that user. Note that scan_all takes
// the stop token before the owner, while scan_one takes it last.
http::Response scan_all_now(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return http::defer_to(long_work::walks(), http::OnLeave::RunOn, [pool, owner = user.user_id](std::stop_token stop) {
    return json_ok(scan::scan_all(*pool, stop, owner));
  });
}

}  // namespace

// Two paths end in scan-now: the one under enrollments/{id} scans a single folder, and the one
// directly under smart-ingest scans for the whole user.
void register_enrollment_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/smart-ingest/enrollments", list_enrollments);
  registry.add("POST", "/api/smart-ingest/enrollments", create_enrollment);
  registry.add("PATCH", "/api/smart-ingest/enrollments/{id}", update_enrollment);
  registry.add("DELETE", "/api/smart-ingest/enrollments/{id}", delete_enrollment);
  registry.add("POST", "/api/smart-ingest/enrollments/{id}/scan-now", scan_enrollment_now);
  registry.add("POST", "/api/smart-ingest/scan-now", scan_all_now);
}

}  // namespace zarvo_backend::routes::smart_ingest
