// The stdio transport: a child process speaking newline-framed JSON-RPC.

#include <fmt/format.h>

#include <boost/json/object.hpp>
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
  auto ms = d.count();
  if (ms % 60000 == 0) return fmt::format("{}-minute", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{}-second", ms / 1000);
  return fmt::format("{}-millisecond", ms);
}

std::string describe_bytes(std::size_t n) {
  if (n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

StdioMcpConnection::StdioMcpConnection(std::unique_ptr<platform::process::StdioChild> child)
    : child_(std::move(child)), framer_(client_limits().max_message_bytes) {}

StdioMcpConnection::~StdioMcpConnection() = default;

std::unique_ptr<StdioMcpConnection> StdioMcpConnection::connect(const models::mcp_server::McpServer& server) {
  return connect_resolved(ResolvedLaunch::from_server(server));
}

std::unique_ptr<StdioMcpConnection> StdioMcpConnection::connect_resolved(const ResolvedLaunch& launch) {
  platform::process::Options options;
  options.argv.push_back(launch.command);
  options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
  options.search_path = true;
  options.keep_env.assign(std::begin(kChildVariables), std::end(kChildVariables));
  options.set_env = launch.env;
  std::error_code ec;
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
  c->request("initialize", params);
  c->notify("notifications/initialized", json::object());
  return c;
}

pid_t StdioMcpConnection::pid() const {
  return child_->pid();
}

bool StdioMcpConnection::is_alive() const {
  return !broken_ && child_->is_alive();
}

void StdioMcpConnection::write_message(const std::string& text, Clock::time_point deadline) {
  std::string framed = text;
  framed += '\n';
  try {
    child_->write_all(framed, deadline);
  } catch (const std::system_error& e) {
    throw AppError::internal("writing to MCP server: " + e.code().message());
  } catch (const std::exception& e) {
    broken_ = true;
    throw AppError::internal(std::string("writing to MCP server: ") + e.what());
  }
}

std::optional<std::string> StdioMcpConnection::read_line(std::string_view method, Clock::time_point overall) {
  const auto limits = client_limits();
  const auto line_deadline = Clock::now() + limits.response_timeout;
  char buffer[kStdioReadBuffer];
  for (;;) {
    if (auto line = framer_.next_line()) {
      std::string why;
      if (!platform::text::is_valid_utf8(*line, &why)) {
        broken_ = true;
        throw AppError::internal("reading MCP server output: stream did not contain valid UTF-8 (" + why +
                                 ")");
      }
      return line;
    }
    if (framer_.overflowed()) {
      broken_ = true;
      throw AppError::internal(fmt::format("MCP server wrote a line over the {} limit during '{}'",
                                           describe_bytes(limits.max_message_bytes), method));
    }
    const bool overall_first = overall < line_deadline;
    std::optional<std::size_t> n;
    try {
      n = child_->read_some(buffer, sizeof buffer, overall_first ? overall : line_deadline);
    } catch (const std::system_error& e) {
      broken_ = true;
      throw AppError::internal("reading MCP server output: " + e.code().message());
    }
    if (!n) {
      if (overall_first)
        throw AppError::internal(
            fmt::format("MCP server gave no reply to '{}' within the {} limit of a request", method,
                        describe_duration(limits.request_limit)));
      throw AppError::internal(fmt::format("MCP server timed out responding to '{}'", method));
    }
    if (*n == 0) return std::nullopt;
    framer_.feed(std::string_view(buffer, *n));
  }
}

json::value StdioMcpConnection::request(std::string_view method, const json::value& params) {
  const std::int64_t id = next_id_++;
  const auto overall = Clock::now() + client_limits().request_limit;
  write_message(message_text(id, method, params), overall);
  for (;;) {
    auto line = read_line(method, overall);
    if (!line) throw AppError::internal(fmt::format("MCP server closed the connection during '{}'", method));
    std::string trimmed = stdio_trim(*line);
    if (trimmed.empty()) continue;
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

void StdioMcpConnection::notify(std::string_view method, const json::value& params) {
  write_message(message_text(std::nullopt, method, params), Clock::now() + client_limits().request_limit);
}

std::vector<McpToolDef> StdioMcpConnection::list_tools() {
  return read_tools_list(request("tools/list", json::object()));
}

json::value StdioMcpConnection::call_tool(std::string_view name, const json::value& arguments) {
  json::object params;
  params["arguments"] = arguments;
  params["name"] = name;
  return request("tools/call", params);
}

}  // namespace zarvo_backend::services::mcp_client
