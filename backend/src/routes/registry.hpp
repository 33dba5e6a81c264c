#pragma once
// Where each area registers the handlers of its endpoints. Every endpoint must stand
// in the route table, which gives its body limit.

#include <functional>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "route_table.hpp"

namespace zarvo_backend {
struct AppState;
}

namespace zarvo_backend::routes {

using StateHandler = std::function<platform::http::Response(const AppState&, platform::http::Request&)>;

struct Registered {
  const route_table::Endpoint* endpoint;
  StateHandler handler;
};

class RouteRegistry {
 public:
  // Throws std::logic_error when (method, path) is not in the route table or is
  // registered twice: a programming error.
  void add(std::string_view method, std::string_view path, StateHandler handler);
  const std::vector<Registered>& all() const { return registered_; }

 private:
  std::vector<Registered> registered_;
};

// The registrations of every area that exists.
void register_all(RouteRegistry& registry);

}  // namespace zarvo_backend::routes
