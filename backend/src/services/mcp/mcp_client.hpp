#pragma once
// The client side of external MCP servers: JSON-RPC 2.0 over a child process's standard input
// and output (one message per line) or over streamable HTTP (one POST per message, answered
// with one JSON body or an event stream carrying the reply), the launch description of a
// local server, and the tool record as a server lists it, which is also the element of a
// server's cached tool list.
//
// Failures are AppError values: bad request for a server row that cannot be used, internal
// for transport and protocol failures, with fixed texts naming the JSON-RPC method.

#include <sys/types.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::models::mcp_server {
struct McpServer;
}
namespace platform::process {
class StdioChild;
}

namespace zarvo_backend::services::mcp_client {

// One tool of an outside MCP server. Read from an object ("name" required; "description"
// a string or null; the schema under "input_schema" or, as servers write it, "inputSchema",
// but not both; "annotations" any value, null meaning none; other members ignored) or from
// an array of one to four elements in that order. Written as an object with "name",
// "description" (null when none), "input_schema" and, only when present, "annotations".
struct McpToolDef {
  std::string name;
  std::optional<std::string> description;
  boost::json::value input_schema;  // null when the server gave none
  std::optional<boost::json::value> annotations;

  bool operator==(const McpToolDef&) const = default;
};
ZARVO_JSON_RECORD(McpToolDef)

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The bounds of one conversation with a server, process-wide. A server that is silent for
// `response_timeout` (one line, the answer's head, one piece of an event stream) fails the
// request; so does one that has not replied within `request_limit` however much else it
// writes, and a line or body longer than `max_message_bytes`. The first two start from
// ZARVO_MCP_RESPONSE_SECONDS and ZARVO_MCP_REQUEST_SECONDS when those hold a positive number.
struct ClientLimits {
  std::chrono::milliseconds response_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds request_limit{std::chrono::minutes(5)};
  std::size_t max_message_bytes = 16u << 20;
};
ClientLimits client_limits();
void set_client_limits(const ClientLimits& limits);
// What ends one call to a server whatever the server does: the moment it must be over (the
// wait for a busy process, a start and the request share it) and the token that ends it early
// (the caller gone, the conversation stopped).
struct CallBounds {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
  // Due `request_limit` from now.
  static CallBounds from_now(std::stop_token stop = {});
};

// A limit as the failure texts name it: "5-minute", "16 MiB".
std::string describe_duration(std::chrono::milliseconds d);
std::string describe_bytes(std::size_t n);

// The variables of ours a local server receives (beside its row's `env`): the servers are
// third-party programs started without a per-call approval, so nothing else of the backend's
// environment (provider keys, OAuth client secrets) reaches them.
inline constexpr const char* kChildVariables[] = {
    "PATH",        "HOME",     "USER",      "LANG",       "LC_ALL",      "TMPDIR",   "HTTP_PROXY",
    "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy"};

// What starts one stdio server, from its row: the command trimmed, the string elements of
// `args` in order, the string members of `env` in name order.
struct ResolvedLaunch {
  std::string command;
  std::vector<std::string> args;
  StringPairs env;

  // Bad request "this stdio MCP server has no command configured" without a usable command.
  static ResolvedLaunch from_server(const models::mcp_server::McpServer& server);
  // SipHash-1-3 (zero key) of the command, the args in order and the env pairs in sorted
  // order, each text closed by 0xFF and each list led by its length (64-bit little endian).
  std::uint64_t fingerprint() const;
  bool operator==(const ResolvedLaunch&) const = default;
};

// The (name, value) pairs of an object's string members in name order; empty for a value
// that is not an object.
StringPairs string_map(const boost::json::value& value);

// A reply's "result" (null when it has none); a reply carrying "error" fails with internal
// "MCP server returned an error for '<method>': " + its message or "unknown error".
boost::json::value extract_result(const boost::json::value& reply, std::string_view method);

// The first `max_chars` characters and "…" when the text has more, else the text.
std::string truncate(std::string_view text, std::size_t max_chars);

// A message as the client writes it: compact JSON, members in key order. A request when
// `id` is given, else a notification.
std::string message_text(std::optional<std::int64_t> id, std::string_view method,
                         const boost::json::value& params);

// The "id" of a message when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> message_id(const boost::json::value& message);

// The lines of a byte stream, each without its line feed, as bytes arrive. A line longer
// than `max_line` bytes is refused: `overflowed` turns true and nothing more is returned.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line) : max_line_(max_line) {}
  void feed(std::string_view bytes);
  std::optional<std::string> next_line();
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread part of buffer_ begins
  std::size_t scanned_ = 0;  // how far past start_ no line feed was found
  bool overflowed_ = false;
};

// The reply to request `id` in a server's event stream, chunk by chunk: the text decoded as
// one UTF-8 stream (a character split across chunks is joined, invalid bytes become U+FFFD),
// lines ended by LF with any CR before it dropped, "data:" values of an event joined by "\n"
// at its blank line and read as JSON; the first event whose "id" is `id` is the reply. More
// than `max_bytes` of stream, or a pending line or event past it, is refused.
class SseReplyReader {
 public:
  SseReplyReader(std::int64_t id, std::size_t max_bytes) : id_(id), max_bytes_(max_bytes) {}
  // The whole reply message once it arrived (later chunks are not looked at).
  std::optional<boost::json::value> feed(std::string_view chunk);
  bool overflowed() const { return overflowed_; }

 private:
  void line(std::string_view text);
  std::int64_t id_;
  std::size_t max_bytes_;
  std::size_t received_ = 0;
  std::string carry_;  // the bytes of a character not complete yet
  std::string text_;
  std::vector<std::string> data_;
  std::size_t data_bytes_ = 0;
  std::optional<boost::json::value> reply_;
  bool overflowed_ = false;
};

// A local server: the child process and the line reader over its output. One request at a
// time; dropping it kills the child's process group and collects it.
//
// A request ends by its bounds whatever the server writes meanwhile. One that fails without its
// reply (a time-out, the end of the output, a refused line, a read or write failure, end())
// leaves the connection broken: its process group is killed at once, and every later request
// fails with the same text. A request whose caller stopped leaves it usable once its message
// was written whole (the late reply is skipped by its id).
class StdioMcpConnection {
 public:
  ~StdioMcpConnection();
  StdioMcpConnection(const StdioMcpConnection&) = delete;
  StdioMcpConnection& operator=(const StdioMcpConnection&) = delete;

  static std::unique_ptr<StdioMcpConnection> connect(const models::mcp_server::McpServer& server);
  // Starts the child and runs the handshake ("initialize" at "2024-11-05", then
  // "notifications/initialized") within `bounds`; a failed handshake leaves no process.
  static std::unique_ptr<StdioMcpConnection> connect_resolved(
      const ResolvedLaunch& launch, const CallBounds& bounds = CallBounds::from_now());

  boost::json::value request(std::string_view method, const boost::json::value& params,
                             const CallBounds& bounds = CallBounds::from_now());
  void notify(std::string_view method, const boost::json::value& params,
              const CallBounds& bounds = CallBounds::from_now());
  std::vector<McpToolDef> list_tools(const CallBounds& bounds = CallBounds::from_now());
  boost::json::value call_tool(std::string_view name, const boost::json::value& arguments,
                               const CallBounds& bounds = CallBounds::from_now());
  // False once the child exited or the connection broke. Never waits; any thread.
  bool is_alive() const;
  // Ends the connection from any thread: a running request fails with "MCP server was stopped
  // during '<method>'", the process group is killed now and collected when this is dropped.
  void end();
  pid_t pid() const;

 private:
  explicit StdioMcpConnection(std::unique_ptr<platform::process::StdioChild> child);
  void write_message(const std::string& text, std::string_view method, const CallBounds& bounds,
                     const std::stop_token& stop);
  // A line, none at the end of output; throws at the limits and at a stop.
  std::optional<std::string> read_line(std::string_view method, const CallBounds& bounds,
                                       const std::stop_token& stop);
  // Throws the text the connection broke with, if it did.
  void refuse_if_broken(std::string_view method) const;
  // Breaks the connection with `text` (its process group killed now) and throws it.
  [[noreturn]] void fail(std::string text);
  // Throws the text of a stop: the connection's end, or the caller's.
  [[noreturn]] void stopped(std::string_view method, bool written);

  std::unique_ptr<platform::process::StdioChild> child_;
  LineFramer framer_;
  std::int64_t next_id_ = 1;
  std::atomic<bool> broken_ = false;
  std::string broken_text_;  // written by the request that broke it, read by the next
  std::stop_source ended_;
};

// A remote server over streamable HTTP: a fresh client per connection, the protocol version
// and the session id the server gave. One request at a time; dropping it sends nothing.
class HttpMcpConnection {
 public:
  // Bad request "this http MCP server has no URL configured" without a URL. Runs the
  // handshake ("initialize" at "2025-06-18", then "notifications/initialized").
  // The handshake and every later request end by the call's `bounds`.
  static std::unique_ptr<HttpMcpConnection> connect(const models::mcp_server::McpServer& server,
                                                    const CallBounds& bounds = CallBounds::from_now());
  boost::json::value request(std::string_view method, const boost::json::value& params,
                             const CallBounds& bounds = CallBounds::from_now());
  void notify(std::string_view method, const boost::json::value& params,
              const CallBounds& bounds = CallBounds::from_now());
  std::vector<McpToolDef> list_tools(const CallBounds& bounds = CallBounds::from_now());
  boost::json::value call_tool(std::string_view name, const boost::json::value& arguments,
                               const CallBounds& bounds = CallBounds::from_now());
  const std::string& protocol_version() const { return protocol_version_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  HttpMcpConnection() = default;
  std::vector<std::pair<std::string, std::string>> request_headers() const;

  std::string url_;
  StringPairs headers_;
  std::string protocol_version_ = "2025-06-18";
  std::optional<std::string> session_id_;
  std::int64_t next_id_ = 1;
  std::optional<platform::http_client::Client> client_;  // this connection's own
};

// A live, initialised connection over either transport.
class McpConnection {
 public:
  // By the row's transport: "stdio", "http"; "sse" and anything else are bad requests. The
  // connection and its one operation end by `bounds`.
  static McpConnection connect(const models::mcp_server::McpServer& server,
                               const CallBounds& bounds = CallBounds::from_now());
  std::vector<McpToolDef> list_tools(const CallBounds& bounds = CallBounds::from_now());
  boost::json::value call_tool(std::string_view name, const boost::json::value& arguments,
                               const CallBounds& bounds = CallBounds::from_now());

 private:
  std::variant<std::unique_ptr<StdioMcpConnection>, std::unique_ptr<HttpMcpConnection>> transport_;
};

// The tools of a "tools/list" result ("tools" absent: none); internal "malformed tools/list
// response: " + the reader's message when it does not read so.
std::vector<McpToolDef> read_tools_list(const boost::json::value& result);

}  // namespace zarvo_backend::services::mcp_client
