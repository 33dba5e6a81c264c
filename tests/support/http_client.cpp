/*
 * Runs one blocking HTTP request through libcurl and gathers status, headers and body into an
 * answer, and separately opens raw loopback sockets. Each request has its own curl handle, so
 * several threads can make requests at once; only libcurl's global setup is shared, and it runs
 * once.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace zarvo_test {

namespace {

// May run several times for one body, so it appends. Returning any other count than was given
// would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl passes one header line at a time, without a terminating NUL. The blank line that ends
// the headers has no colon and is dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    static_cast<HttpAnswer*>(user)->headers.emplace_back(std::move(name), std::move(value));
  } else if (line.starts_with("HTTP/")) {
    static_cast<HttpAnswer*>(user)->headers.clear();  // a new response (after 100-continue)
  }
  return size * count;
}

}  // namespace

// Returns the first match when a header is repeated; `lower_name` must already be lower-case.
std::optional<std::string> HttpAnswer::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::optional<std::string>& body, std::chrono::seconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  HttpAnswer answer;
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  // An empty Expect removes the header libcurl may add for larger bodies, which would make it wait
  // for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method's name; without NOBODY libcurl would wait for a body
  // that a HEAD answer never carries.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (body) {
    // libcurl does not copy these bytes, so `body` must outlive the transfer. The explicit size
    // lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // requests run on several threads at once
  // Limits the whole transfer, not each read; zero would mean no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Thrown only after the list and handle are freed. A 4xx or 5xx status is no failure here and is
  // returned as an answer.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
  return answer;
}

// The caller owns the returned descriptor and closes it. A `read_guard` of zero lets reads wait
// forever.
int connect_loopback(std::uint16_t port, std::chrono::seconds read_guard, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connecting, so that the window offered in the handshake already reflects it.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval guard{static_cast<long>(read_guard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zarvo_test
