#pragma once
// A small HTTP client for tests (libcurl): one request, the whole answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo_test {

struct HttpAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

// Sends `method` to `url` with the given headers and body. A HEAD request gets no
// body. Throws std::runtime_error when the connection fails or the answer takes longer than
// `timeout`.
HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::optional<std::string>& body = std::nullopt,
                        std::chrono::seconds timeout = std::chrono::seconds(60));

// A plain socket connected to 127.0.0.1:`port`, for tests that write a request and read its
// answer byte by byte: each read waits at most `read_guard`; with `receive_buffer` the socket
// takes at most that much ahead of its reader. -1 when it could not connect.
int connect_loopback(std::uint16_t port, std::chrono::seconds read_guard, int receive_buffer = 0);

}  // namespace zarvo_test
