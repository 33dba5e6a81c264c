#pragma once
// A small HTTP client for tests (libcurl): one request, the whole answer.

#include <chrono>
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

}  // namespace zarvo_test
