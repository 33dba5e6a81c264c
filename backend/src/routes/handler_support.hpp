#pragma once
// What handlers do alike: read the JSON body into a request record, and answer a
// record as JSON with status 200, or 201 for a record just created.

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/request_readers.hpp"

namespace zarvo_backend::routes {

// Throws the reader's Rejection (415, 400 or 422) for a body that does not fit.
template <class T>
T json_body(const platform::http::Request& request) {
  return platform::http::read_json_body<T>(request.header("content-type"), request.body);
}

template <class T>
platform::http::Response json_ok(const T& record) {
  return platform::http::Response::json(200, platform::json::to_string(record));
}

template <class T>
platform::http::Response json_created(const T& record) {
  return platform::http::Response::json(201, platform::json::to_string(record));
}

}  // namespace zarvo_backend::routes
