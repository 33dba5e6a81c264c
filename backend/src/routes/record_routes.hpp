#pragma once
// The frame of handlers over a kind of record the caller owns. `caller_of` reads a request's pool
// and then its caller; `add_record_routes` registers the five routes of such a record at one path:
// list (as {"data": [...]}), create (201 with the new record), read, update and delete (204, no
// body). Each of those handlers reads, in this order, the pool, the caller, the path id and the
// JSON body, where the route has them (the first that cannot be had answers at once), then calls
// the service and answers its result.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_user.hpp"
#include "platform/http.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "platform/uuid.hpp"
#include "routes/handler_support.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes {

// The request's pool and its caller, read in that order.
struct Caller {
  std::shared_ptr<platform::pg::Pool> pool;
  auth::AuthUser user;
};

Caller caller_of(const AppState& state, const platform::http::Request& request);

// The service calls behind the five routes; each takes the caller's user id after the pool.
template <class Record, class ListResponse, class CreateRequest, class UpdateRequest>
struct RecordService {
  std::function<ListResponse(platform::pg::Pool&, const platform::Uuid& user_id)> list;
  std::function<Record(platform::pg::Pool&, const platform::Uuid& user_id, const CreateRequest&)> create;
  std::function<Record(platform::pg::Pool&, const platform::Uuid& user_id, const platform::Uuid& id)> get;
  std::function<Record(platform::pg::Pool&, const platform::Uuid& user_id, const platform::Uuid& id,
                       const UpdateRequest&)>
      update;
  std::function<void(platform::pg::Pool&, const platform::Uuid& user_id, const platform::Uuid& id)> remove;
};

// GET and POST at `path`, GET, PATCH and DELETE at `path`/{id}.
template <class Record, class ListResponse, class CreateRequest, class UpdateRequest>
void add_record_routes(RouteRegistry& registry, std::string_view path,
                       RecordService<Record, ListResponse, CreateRequest, UpdateRequest> service) {
  namespace http = platform::http;
  const std::string one = std::string(path) + "/{id}";
  registry.add("GET", path, [list = service.list](const AppState& state, http::Request& request) {
    const auto caller = caller_of(state, request);
    return json_ok(list(*caller.pool, caller.user.user_id));
  });
  registry.add("POST", path, [create = service.create](const AppState& state, http::Request& request) {
    const auto caller = caller_of(state, request);
    const auto body = json_body<CreateRequest>(request);
    return json_created(create(*caller.pool, caller.user.user_id, body));
  });
  registry.add("GET", one, [get = service.get](const AppState& state, http::Request& request) {
    const auto caller = caller_of(state, request);
    const auto id = http::read_path<platform::Uuid>(request.captures);
    return json_ok(get(*caller.pool, caller.user.user_id, id));
  });
  registry.add("PATCH", one, [update = service.update](const AppState& state, http::Request& request) {
    const auto caller = caller_of(state, request);
    const auto id = http::read_path<platform::Uuid>(request.captures);
    const auto body = json_body<UpdateRequest>(request);
    return json_ok(update(*caller.pool, caller.user.user_id, id, body));
  });
  registry.add("DELETE", one, [remove = service.remove](const AppState& state, http::Request& request) {
    const auto caller = caller_of(state, request);
    const auto id = http::read_path<platform::Uuid>(request.captures);
    remove(*caller.pool, caller.user.user_id, id);
    return http::Response::empty(204);
  });
}

}  // namespace zarvo_backend::routes
