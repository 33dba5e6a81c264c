/*
 * Derives the connection settings of a provider's client from its two stream timeouts.
 */
#include "llm_core/http.hpp"

#include <algorithm>

namespace zarvo_llm_core::http {

platform::http_client::ClientOptions client_options(StreamTimeouts timeouts) {
  platform::http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  // One read limit has to cover both phases, so it must not undercut the longer one: 120 s and 600
  // s give 600 s.
  options.read_timeout = std::max(timeouts.prefill, timeouts.chunk_idle);
  options.tcp_keepalive = std::chrono::seconds(30);
  options.idle_connection_timeout = std::chrono::seconds(60);
  return options;
}

platform::http_client::Client build_client(StreamTimeouts timeouts) {
  return platform::http_client::Client(client_options(timeouts));
}

}  // namespace zarvo_llm_core::http
