// The stdio transport: a child process speaking newline-framed JSON-RPC.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <stop_token>
#include <system_error>

#include "error.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/json.hpp"
#include "platform/stdio_child.hpp"
#include "platform/text.hpp"
#include "services/mcp/mcp_client.hpp"

namespace zarvo_backend::services::mcp_client {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using error::AppError;

// Bytes per read, not a limit on a line: a 20000-byte line takes at least three reads, and framer_
// joins them.
constexpr std::size_t kStdioReadBuffer = 8192;

std::string stdio_trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// "5-minute", "16 MiB": a limit as the failure texts name it.
std::string describe_duration(std::chrono::milliseconds d) {
  // Uses the largest unit that divides evenly, so nothing is rounded: 300000 gives "5-minute",
  // 90000 gives "90-second" and 1500 gives "1500-millisecond".
  auto ms = d.count();
  if (ms % 60000 == 0) return fmt::format("{}-minute", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{}-second", ms / 1000);
  return fmt::format("{}-millisecond", ms);
}

// Exact in the same way: 1572864 is no whole number of MiB and gives "1536 KiB", while 1536 gives
// "1536 bytes".
std::string describe_bytes(std::size_t n) {
  if (n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// Only takes over the child; the connection is ready for tool calls after the handshake in
// connect_resolved.
StdioMcpConnection::StdioMcpConnection(std::unique_ptr<platform::process::StdioChild> child)
    : child_(std::move(child)), framer_(client_limits().max_message_bytes) {}

StdioMcpConnection::~StdioMcpConnection() = default;

std::unique_ptr<StdioMcpConnection> StdioMcpConnection::connect(const models::mcp_server::McpServer& server) {
  return connect_resolved(ResolvedLaunch::from_server(server));
}

std::unique_ptr<StdioMcpConnection> StdioMcpConnection::connect_resolved(const ResolvedLaunch& launch,
                                                                         const CallBounds& bounds) {
  platform::process::Options options;
  options.argv.push_back(launch.command);
  options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
  options.search_path = true;
  options.keep_env.assign(std::begin(kChildVariables), std::end(kChildVariables));
  options.set_env = launch.env;
  std::error_code ec;
  // The error_code form does not throw, so a working directory that no longer exists leads to "/"
  // and not to a failed launch.
  options.cwd = std::filesystem::current_path(ec);
  if (ec) options.cwd = "/";
  std::unique_ptr<platform::process::StdioChild> child;
  try {
    child = platform::process::spawn_stdio(options);
  } catch (const std::exception& e) {
    throw AppError::internal(fmt::format("failed to launch MCP server '{}': {}", launch.command, e.what()));
  }
  std::unique_ptr<StdioMcpConnection> c(new StdioMcpConnection(std::move(child)));
  // On a failure the connection goes with the exception, and the child with it.
  json::object client_info;
  client_info["name"] = "zarvo";
  client_info["version"] = "0.1.0";
  json::object params;
  params["capabilities"] = json::object();
  params["clientInfo"] = std::move(client_info);
  params["protocolVersion"] = "2024-11-05";
  // MCP fixes this order: request returns only once the server has answered initialize, and the
  // initialized notification may go out only after that. Both share the same bounds.
  c->request("initialize", params, bounds);
  c->notify("notifications/initialized", json::object(), bounds);
  return c;
}

pid_t StdioMcpConnection::pid() const {
  return child_->pid();
}

// A broken connection counts as dead even while its process may still be exiting.
bool StdioMcpConnection::is_alive() const {
  return !broken_ && child_->is_alive();
}

// The stop is requested before the child is terminated. A request in progress then finds its stop
// already set when the output ends, and reports a stopped server, not a closed connection.
void StdioMcpConnection::end() {
  broken_ = true;
  ended_.request_stop();
  child_->terminate();
}

void StdioMcpConnection::refuse_if_broken(std::string_view method) const {
  if (!broken_) return;
  if (ended_.stop_requested() || broken_text_.empty())
    throw AppError::internal(fmt::format("MCP server was stopped during '{}'", method));
  throw AppError::internal(broken_text_);
}

// Always throws. The text is kept so that refuse_if_broken can repeat the first cause to later
// callers, and the child is ended because the stream can no longer be relied on.
void StdioMcpConnection::fail(std::string text) {
  broken_text_ = text;
  broken_ = true;
  child_->terminate();
  throw AppError::internal(std::move(text));
}

// Always throws, and end() takes precedence over the caller's cancel. With intact true, a cancel
// leaves the connection usable: the late reply is skipped by its id in a later request.
void StdioMcpConnection::stopped(std::string_view method, bool intact) {
  if (ended_.stop_requested()) fail(fmt::format("MCP server was stopped during '{}'", method));
  std::string text = fmt::format("MCP request '{}' was cancelled", method);
  // Half a message in the server's input would garble the next one.
  if (!intact) fail(std::move(text));
  throw AppError::internal(std::move(text));
}

// The newline ends the message, so the text must hold none itself. A stop during the write is
// passed on as not intact, since part of the line may already be in the pipe. The system_error
// handler must come first, as std::exception would catch it too.
void StdioMcpConnection::write_message(const std::string& text, std::string_view method,
                                       const CallBounds& bounds, const std::stop_token& stop) {
  std::string framed = text;
  framed += '\n';
  try {
    child_->write_all(framed, bounds.deadline, stop);
  } catch (const std::system_error& e) {
    fail("writing to MCP server: " + e.code().message());
  } catch (const std::exception& e) {
    if (stop.stop_requested()) stopped(method, false);
    fail(std::string("writing to MCP server: ") + e.what());
  }
}

// Gives the next line, or nothing at the end of the output. The line deadline starts anew with
// each call, so a server that keeps logging can outlast it, but bounds.deadline stays fixed across
// the whole request.
std::optional<std::string> StdioMcpConnection::read_line(std::string_view method, const CallBounds& bounds,
                                                         const std::stop_token& stop) {
  const auto limits = client_limits();
  const auto line_deadline = Clock::now() + limits.response_timeout;
  char buffer[kStdioReadBuffer];
  for (;;) {
    // Buffered lines go first, because one read can bring several; reading again before they are
    // used up could wait for output that has already arrived.
    if (auto line = framer_.next_line()) {
      std::string why;
      if (!platform::text::is_valid_utf8(*line, &why))
        fail("reading MCP server output: stream did not contain valid UTF-8 (" + why + ")");
      return line;
    }
    if (framer_.overflowed())
      fail(fmt::format("MCP server wrote a line over the {} limit during '{}'",
                       describe_bytes(limits.max_message_bytes), method));
    // Checked before every read, so that a server that never stops writing is cut off too.
    if (stop.stop_requested()) stopped(method, true);
    const auto now = Clock::now();
    if (now >= bounds.deadline)
      fail(fmt::format("MCP server gave no reply to '{}' within the {} limit of a request", method,
                       describe_duration(limits.request_limit)));
    if (now >= line_deadline) fail(fmt::format("MCP server timed out responding to '{}'", method));
    std::optional<std::size_t> n;
    try {
      n = child_->read_some(buffer, sizeof buffer, std::min(bounds.deadline, line_deadline), stop);
    } catch (const std::system_error& e) {
      fail("reading MCP server output: " + e.code().message());
    }
    if (!n) continue;  // a deadline or the stop: the checks above tell which
    if (*n == 0) {
      if (stop.stop_requested()) stopped(method, true);  // the end of a process we killed
      return std::nullopt;
    }
    framer_.feed(std::string_view(buffer, *n));
  }
}

// Sends one message and reads lines until the reply with its id comes. Calls must not overlap on a
// connection: each discards replies with another id, so two at once would lose each other's
// answers.
json::value StdioMcpConnection::request(std::string_view method, const json::value& params,
                                        const CallBounds& bounds) {
  refuse_if_broken(method);
  // The caller's stop or the connection's end, whichever comes first.
  std::stop_source stop;
  // A callback on a token that is already stopped runs during construction, so the check below
  // catches an earlier stop before anything is written. The source is declared first and therefore
  // outlives both callbacks.
  std::stop_callback by_caller(bounds.stop, [&stop] { stop.request_stop(); });
  std::stop_callback by_end(ended_.get_token(), [&stop] { stop.request_stop(); });
  if (stop.stop_requested()) stopped(method, true);
  // Ids are not reused after a cancel: if request 7 is cancelled and its reply arrives during
  // request 8, the id check below skips it.
  const std::int64_t id = next_id_++;
  write_message(message_text(id, method, params), method, bounds, stop.get_token());
  for (;;) {
    auto line = read_line(method, bounds, stop.get_token());
    if (!line) fail(fmt::format("MCP server closed the connection during '{}'", method));
    std::string trimmed = stdio_trim(*line);
    if (trimmed.empty() || trimmed.front() != '{') continue;  // a banner or a log line, not a message
    json::value message;
    try {
      message = platform::json::parse_value(trimmed);
    } catch (const std::exception&) {
      continue;  // a banner or a log line
    }
    if (message_id(message) != id) continue;
    return extract_result(message, method);
  }
}

void StdioMcpConnection::notify(std::string_view method, const json::value& params,
                                const CallBounds& bounds) {
  refuse_if_broken(method);
  write_message(message_text(std::nullopt, method, params), method, bounds, bounds.stop);
}

std::vector<McpToolDef> StdioMcpConnection::list_tools(const CallBounds& bounds) {
  return read_tools_list(request("tools/list", json::object(), bounds));
}

// The arguments are forwarded as given; checking them against the tool's schema is left to the
// server.
json::value StdioMcpConnection::call_tool(std::string_view name, const json::value& arguments,
                                          const CallBounds& bounds) {
  json::object params;
  params["arguments"] = arguments;
  params["name"] = name;
  return request("tools/call", params, bounds);
}

}  // namespace zarvo_backend::services::mcp_client
