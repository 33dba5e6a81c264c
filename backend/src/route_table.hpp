#pragma once
// Every endpoint of the backend's HTTP API as data: method, path, owning route module,
// handler function, body limit and the kind of answer. The router registers exactly
// these rows; tests and tools read them to check the API's shape.

#include <cstddef>
#include <span>
#include <string_view>

namespace zarvo_backend::route_table {

// Largest request body a route reads, in bytes.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
// Body limit of the two snapshot upload routes.
inline constexpr std::size_t kUploadBodyLimit = 512 * 1024 * 1024;

// What a route answers with on success.
enum class Answer {
  Json,       // JSON body, status 200
  Created,    // JSON body, status 201
  NoContent,  // status 204, empty body
  Sse,        // a Server-Sent Event stream
  WebSocket,  // upgrades the connection to a WebSocket
  Redirect,   // a redirect to another location
  Page,       // an HTML page
  Bytes,      // raw bytes with their own content type
};

struct Endpoint {
  std::string_view method;   // GET, POST, PUT, PATCH or DELETE
  std::string_view path;     // full path; a capture is a whole segment `{name}`
  std::string_view area;     // owning module, e.g. "routes::agent", "mcp::sse", "zarvo_backend"
  std::string_view handler;  // handler function in `area`
  std::size_t body_limit;
  Answer answer;
  // Prefix of the sub-router the endpoint is nested under; empty for the top-level router.
  // `path` is always `mount` itself or starts with `mount` followed by "/".
  std::string_view mount;
};

// All endpoints, in registration order: constant data, valid for the life of the process.
std::span<const Endpoint> endpoints();

// The endpoint registered for `method` on the path string `path` exactly as registered
// (captures written `{name}`, no trailing slash), or nullptr.
const Endpoint* find(std::string_view method, std::string_view path);

}  // namespace zarvo_backend::route_table
