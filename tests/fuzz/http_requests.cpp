// The HTTP request reader of the server, fed through a real connection on 127.0.0.1: the
// input is what a client sends (one or more requests, heads, chunked and fixed bodies, any
// bytes). Routes with a small body limit, an ordinary limit and a body streamed to a file
// answer with what they received. Whatever arrives, the server answers only with status lines
// it means (never a 5xx), closes the connection within its timeouts, and the process lives.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "support/fuzz_input.hpp"
#include "support/socket_exchange.hpp"

namespace {

namespace http = platform::http;

http::Response describe(http::Request& request) {
  // Counts only: an answer that repeated what the client sent could fake a status line.
  std::string text = std::string(http::method_name(request.method)) + " " +
                     std::to_string(request.body_size) + " " + std::to_string(request.headers.size()) + " " +
                     std::to_string(request.query_pairs().size());
  if (request.body_file) text += " file " + std::to_string(std::filesystem::file_size(*request.body_file));
  return http::Response::text(200, text);
}

std::uint16_t server_port() {
  static std::uint16_t port = [] {
    http::ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(300);
    options.read_timeout = std::chrono::milliseconds(300);
    options.write_timeout = std::chrono::milliseconds(1000);
    options.body_timeout = std::chrono::milliseconds(600);
    options.io_threads = 2;
    options.handler_threads = 2;
    options.upload_dir = std::filesystem::temp_directory_path() / "zarvo-fuzz-uploads";
    http::Router router;
    router.route(http::Method::Post, "/small", describe, {.body_limit = 64});
    router.route(http::Method::Post, "/echo", describe);
    router.route(http::Method::Put, "/items/{id}", describe, {.body_limit = 1024});
    router.route(http::Method::Post, "/upload", describe, {.body_limit = 4096, .stream_body_to_file = true});
    router.route(http::Method::Get, "/", describe);
    router.fallback(describe);
    static http::Server* server = new http::Server(options);  // lives as long as the process
    server->bind("127.0.0.1", 0);
    server->serve(std::move(router));
    return server->local_port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = zarvo_fuzz::exchange(server_port(), bytes, std::chrono::seconds(10));
  ZARVO_FUZZ_CHECK(result.connected);
  ZARVO_FUZZ_CHECK(result.closed, "the connection stayed open; answer so far: %s", result.answer.c_str());
  if (!result.answer.empty())
    ZARVO_FUZZ_CHECK(result.answer.starts_with("HTTP/1."), "%s", result.answer.c_str());
  for (auto at = result.answer.find("HTTP/1."); at != std::string::npos;
       at = result.answer.find("HTTP/1.", at + 1))
    ZARVO_FUZZ_CHECK(at + 9 >= result.answer.size() || result.answer[at + 9] != '5', "a 5xx answer: %s",
                     result.answer.c_str());
  return 0;
}
