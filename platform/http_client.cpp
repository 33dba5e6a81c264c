#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/own_ports.hpp"

namespace platform::http_client {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
  });
}

// http:// or https://, in any case.
bool is_web_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && lower(url.substr(0, scheme.size())) == scheme;
  };
  return starts("http://") || starts("https://");
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

std::string millis_text(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

// The state of one transfer, seen by libcurl's callbacks on the calling thread.
struct Transfer {
  const StreamCallbacks* callbacks = nullptr;
  std::string* whole_body = nullptr;  // send(): the body is collected here
  std::size_t body_cap = 0;           // send(): bytes read at most (0: all)
  bool cut = false;                   // send(): the body went past body_cap and the transfer ended
  std::uint64_t body_length = 0;      // send(): bytes received
  std::stop_token stop;
  std::chrono::milliseconds read_timeout{0};

  ResponseHead head;
  bool head_done = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  // Why we ended the transfer, when we did (also a connection refused before it was made).
  std::optional<Error> ended;
  std::exception_ptr callback_error;
};

void start_status_line(Transfer& t, std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  t.head = ResponseHead{};
  auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view rest = line.substr(space + 1);
  int status = 0;
  std::size_t i = 0;
  while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
    status = status * 10 + (rest[i++] - '0');
  t.head.status = status;
  t.head.reason = std::string(trim_blanks(rest.substr(i)));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  t.last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    start_status_line(t, line);
    return n;
  }
  if (trim_blanks(line).empty()) {
    // The end of a head; the informational ones (100 Continue) are passed over.
    if (t.head.status < 200 || t.head_done) return n;
    t.head_done = true;
    if (t.callbacks && t.callbacks->on_head) {
      try {
        if (!t.callbacks->on_head(t.head)) {
          t.ended.emplace(Error::Kind::Aborted, "the transfer was ended by its receiver");
          return 0;
        }
      } catch (...) {
        t.callback_error = std::current_exception();
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.head.headers.emplace_back(lower(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.whole_body) {
    t.body_length += n;
    const std::size_t kept = t.whole_body->size();
    if (t.body_cap == 0) {
      t.whole_body->append(data, n);
    } else {
      if (kept < t.body_cap) t.whole_body->append(data, std::min(n, t.body_cap - kept));
      // A byte past the cap ends the transfer: an endless body is not read to its time-out.
      if (t.body_length > t.body_cap) {
        t.cut = true;
        return 0;
      }
    }
  } else if (t.callbacks && t.callbacks->on_data) {
    try {
      if (!t.callbacks->on_data(std::string_view(data, n))) {
        t.ended.emplace(Error::Kind::Aborted, "the transfer was ended by its receiver");
        return 0;
      }
    } catch (...) {
      t.callback_error = std::current_exception();
      return 0;
    }
  }
  // Time spent in the callback is the caller's, not the server's silence.
  t.last_activity = Clock::now();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (down != t.last_down || up != t.last_up) {
    t.last_down = down;
    t.last_up = up;
    t.last_activity = now;
  }
  if (t.stop.stop_requested()) {
    t.ended.emplace(Error::Kind::Stopped, "the transfer was stopped");
    return 1;
  }
  if (t.callbacks && t.callbacks->deadline) {
    try {
      auto deadline = t.callbacks->deadline();
      if (deadline && now >= *deadline) {
        t.ended.emplace(Error::Kind::Deadline, "the transfer's deadline passed");
        return 1;
      }
    } catch (...) {
      t.callback_error = std::current_exception();
      return 1;
    }
  }
  if (t.read_timeout.count() > 0 && now - t.last_activity >= t.read_timeout) {
    t.ended.emplace(Error::Kind::Timeout,
                    "Operation timed out: no data from the server for " + millis_text(t.read_timeout));
    return 1;
  }
  return 0;
}

// Every socket libcurl connects with is made here, once the address it goes to is known (each
// address a name resolves to, a pinned one, a proxy's): one that would reach this process's own
// port on this machine is never made, and the transfer ends naming why.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* target) {
  auto& t = *static_cast<Transfer*>(user);
  net::Address address;
  std::uint16_t port = 0;
  if (target->family == AF_INET && target->addrlen >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(target->addr);
    std::memcpy(address.bytes.data(), &in.sin_addr, 4);
    port = ntohs(in.sin_port);
  } else if (target->family == AF_INET6 && target->addrlen >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(target->addr);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
    port = ntohs(in6.sin6_port);
  } else {
    return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
  }
  if (own_ports::contains(port) && own_ports::reaches_this_machine(address)) {
    t.ended.emplace(Error::Kind::Refused,
                    "requests to this program's own port " + std::to_string(port) + " are not allowed");
    return CURL_SOCKET_BAD;
  }
  return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

// Whether the URL's host names this machine itself: localhost, or a literal address of it. Such a
// request never goes through a proxy, so that its connection is judged at the address it reaches.
bool names_this_machine(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return false;
  std::string name = lower(host);
  curl_free(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const auto address = net::parse_host_literal(name);
  return address && own_ports::reaches_this_machine(*address);
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return Error::Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    default:
      return Error::Kind::Transfer;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How long one wait for the socket may last: the progress callback, which checks the stop
// token, the caller's deadline and the read timeout, runs at least this often.
constexpr int kCheckIntervalMs = 50;
// Idle connections a client's pool keeps at most.
constexpr long kMaxPooledConnections = 64;

// Runs the transfer of `c` to its end on this thread. A fired stop token wakes the wait at
// once; the progress callback then ends the transfer.
CURLcode run(CURL* c, const std::stop_token& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  // The pool is the share's; this multi handle holds one transfer, and its default limit
  // (four connections per handle) would close the pooled connections of other calls.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running && curl_multi_poll(multi.get(), nullptr, 0, kCheckIntervalMs, nullptr) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c) {
      result = message->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return finished || result != CURLE_OK ? result : CURLE_RECV_ERROR;
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::optional<std::string_view> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

struct Client::Shared {
  explicit Shared(ClientOptions o) : options(o) {
    global_init();
    share = curl_share_init();
    if (!share) std::terminate();  // libcurl could not allocate its handle
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  const ClientOptions options;
  CURLSH* share = nullptr;
  // Each guards the part of the share libcurl names by its index (connections, DNS, TLS sessions).
  std::array<std::mutex, kLocks> locks;
};

namespace {

// Runs one transfer on this thread; throws Error.
void perform(CURLSH* share, const ClientOptions& options, const Request& request, Transfer& t,
             std::chrono::milliseconds overall) {
  if (!is_token(request.method)) throw Error(Error::Kind::InvalidRequest, "invalid HTTP method");
  // The URL itself stays out of the text: some services take their key in the query.
  if (!is_web_url(request.url))
    throw Error(Error::Kind::InvalidRequest, "only http and https URLs are allowed");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break(value))
      throw Error(Error::Kind::InvalidRequest,
                  "invalid header field \"" + std::string(is_token(name) ? name : "") + "\"");
    std::string line = name + (value.empty() ? ";" : ": " + value);
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip before a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw Error(Error::Kind::Transfer, "could not create a transfer");
  CURL* c = easy.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.tcp_keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
  }
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_timeout.count()));
  if (overall.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  if (request.pinned_address) {
    const std::string& a = *request.pinned_address;
    unsigned char parsed[16];
    if (inet_pton(AF_INET, a.c_str(), parsed) != 1 && inet_pton(AF_INET6, a.c_str(), parsed) != 1)
      throw Error(Error::Kind::InvalidRequest, "invalid pinned address");
    // "::ADDRESS:" sends a connection for any host and port of this transfer to ADDRESS on
    // the same port; libcurl reuses a pooled connection only when it went to the same one.
    const std::string entry = "::" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":";
    connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  } else if (names_this_machine(request.url)) {
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  const std::string& m = request.method;
  bool with_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  t.read_timeout = options.read_timeout;
  t.last_activity = Clock::now();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);

  CURLcode code = run(c, t.stop);
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (code == CURLE_OK || t.cut) return;
  if (t.ended) throw *t.ended;
  std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  throw Error(kind_of(code), std::string(trim_blanks(text)));
}

}  // namespace

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>(options)) {}

const ClientOptions& Client::options() const {
  return shared_->options;
}

void Client::stream(const Request& request, const StreamCallbacks& callbacks, std::stop_token stop) const {
  auto shared = shared_;  // the pool outlives this call even if the handle is dropped meanwhile
  Transfer t;
  t.callbacks = &callbacks;
  t.stop = std::move(stop);
  perform(shared->share, shared->options, request, t, std::chrono::milliseconds(0));
}

Response Client::send(const Request& request, std::chrono::milliseconds overall, std::stop_token stop) const {
  auto shared = shared_;
  Response out;
  Transfer t;
  t.whole_body = &out.body;
  t.body_cap = request.body_cap;
  t.stop = std::move(stop);
  perform(shared->share, shared->options, request, t, overall);
  out.head = std::move(t.head);
  out.body_length = t.body_length;
  return out;
}

}  // namespace platform::http_client
