#pragma once
// The HTTP client of the network LLM clients: each provider builds one when it is
// constructed and keeps it for all its calls, so that its calls share one pool of
// connections.

#include <chrono>

#include "platform/http_client.hpp"

namespace zarvo_llm_core::http {

// The two stream timeouts of a provider.
struct StreamTimeouts {
  // The longest wait for the first block of a successful streamed response.
  std::chrono::milliseconds prefill;
  // The longest silence between two blocks of a streamed response.
  std::chrono::milliseconds chunk_idle;
};

// The settings of a provider's client: connect timeout 10 s; read timeout (each single
// wait for data) the larger of the two stream timeouts; no overall timeout; TCP keep-alive
// after 30 s of idleness; idle pooled connections kept 60 s.
platform::http_client::ClientOptions client_options(StreamTimeouts timeouts);

// A new client with client_options(timeouts).
platform::http_client::Client build_client(StreamTimeouts timeouts);

}  // namespace zarvo_llm_core::http
