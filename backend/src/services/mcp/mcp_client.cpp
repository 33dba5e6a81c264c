/*
 * Turns server rows, JSON-RPC messages and raw reply bytes into the values the connections work
 * with. McpConnection::connect picks the transport from the row, and later calls are forwarded to
 * the connection held in its variant. Requests are built by message_text; LineFramer and
 * SseReplyReader cut the incoming bytes into messages, from which extract_result and
 * read_tools_list take the answer. The limits behind limits_mutex are process-wide, while each
 * reader keeps its own state without a lock and so serves one caller at a time.
 */
#include "services/mcp/mcp_client.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/describe/class.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "error.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/stdio_child.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::mcp_client {

namespace {

namespace json = boost::json;

// The members under their written keys; the reader of McpToolDef maps "inputSchema" onto
// "input_schema" first.
struct ToolFields {
  std::string name;
  std::optional<std::string> description;
  json::value input_schema;
  std::optional<json::value> annotations;
};
BOOST_DESCRIBE_STRUCT(ToolFields, (), (name, description, input_schema, annotations))
ZARVO_JSON_RECORD(ToolFields)
ZARVO_JSON_RECORD_IMPL(ToolFields, .defaults = {"description", "input_schema", "annotations"},
                       .skip_if_none = {"annotations"}, .name = "McpToolDef")

McpToolDef read_tool(const json::value& v, platform::json::Context& c) {
  ToolFields f;
  const json::object* obj = v.if_object();
  if (obj && obj->contains("inputSchema")) {
    // With both spellings present the copy below would let one silently overwrite the other, so
    // this is refused before renaming.
    if (obj->contains("input_schema")) platform::json::fail(c, "duplicate field `input_schema`");
    json::object renamed;
    for (const auto& kv : *obj) renamed[kv.key() == "inputSchema" ? "input_schema" : kv.key()] = kv.value();
    f = platform::json::read<ToolFields>(json::value(std::move(renamed)), c);
  } else {
    f = platform::json::read<ToolFields>(v, c);
  }
  return {std::move(f.name), std::move(f.description), std::move(f.input_schema), std::move(f.annotations)};
}

json::value write_tool(const McpToolDef& t) {
  return platform::json::write_ordered(ToolFields{t.name, t.description, t.input_schema, t.annotations});
}

}  // namespace

ZARVO_JSON_CUSTOM_IMPL(McpToolDef, read_tool, write_tool)

namespace {

std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
// The limits, at first from ZARVO_MCP_RESPONSE_SECONDS (a server's silence) and
// ZARVO_MCP_REQUEST_SECONDS (a whole request) when they hold a positive number of seconds.
ClientLimits& limits_slot() {
  // The lambda runs once, at the first use, so a later change of the environment has no effect.
  // The returned reference is to the shared object: hold limits_mutex while using it.
  static ClientLimits limits = [] {
    ClientLimits l;
    auto seconds = [](const char* name) -> std::optional<std::chrono::seconds> {
      const char* v = std::getenv(name);
      if (!v || !*v) return std::nullopt;
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      // The whole text must be a positive number: "90" is taken, while "90s" (the parse stops at
      // "s"), "0" and "-5" leave the built-in limit in place.
      if (!end || *end != '\0' || n <= 0) return std::nullopt;
      return std::chrono::seconds(n);
    };
    if (auto s = seconds("ZARVO_MCP_RESPONSE_SECONDS")) l.response_timeout = *s;
    if (auto s = seconds("ZARVO_MCP_REQUEST_SECONDS")) l.request_limit = *s;
    return l;
  }();
  return limits;
}

std::string trim_ascii(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// SipHash-1-3 through OpenSSL's MAC interface: zero key, 8-byte output.
std::uint64_t siphash13(std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                        EVP_MAC_free);
  if (!mac) throw error::AppError::internal("SipHash is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  // OpenSSL's defaults are a 16-byte output with 2 and 4 rounds, so all three values must be set
  // before hashing. The parameters point at these locals, which must outlive EVP_MAC_init.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const std::array<unsigned char, 16> key{};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
    throw error::AppError::internal("SipHash could not be initialised");
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::array<unsigned char, 8> out{};
  std::size_t len = 0;
  EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
  std::uint64_t value = 0;
  // Reads the output as little endian whatever the machine's byte order: starting at out[7] puts
  // out[0] in the lowest byte, so the bytes 02 01 and six zeros give 258.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
  return value;
}

void put_u64_le(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

}  // namespace

ClientLimits client_limits() {
  std::lock_guard lock(limits_mutex());
  return limits_slot();
}

void set_client_limits(const ClientLimits& limits) {
  std::lock_guard lock(limits_mutex());
  limits_slot() = limits;
}

// The deadline is fixed here, so a later set_client_limits does not move it. Pass one value
// through connecting and the operation after it to make them share the time.
CallBounds CallBounds::from_now(std::stop_token stop) {
  return {std::chrono::steady_clock::now() + client_limits().request_limit, std::move(stop)};
}

ResolvedLaunch ResolvedLaunch::from_server(const models::mcp_server::McpServer& server) {
  ResolvedLaunch launch;
  launch.command = server.command ? trim_ascii(*server.command) : std::string();
  if (launch.command.empty())
    throw error::AppError::bad_request("this stdio MCP server has no command configured");
  // Elements that are not strings are dropped and the rest close up: ["-p", 80, "x"] gives "-p"
  // and "x".
  if (const auto* args = server.args.if_array())
    for (const auto& a : *args)
      if (a.is_string()) launch.args.emplace_back(a.get_string());
  launch.env = string_map(server.env);
  return launch;
}

std::uint64_t ResolvedLaunch::fingerprint() const {
  std::string bytes;
  // 0xFF never occurs in UTF-8 text, so it marks the end of a text without ambiguity: the args
  // {"ab"} and {"a", "b"} hash different bytes.
  const char sep = static_cast<char>(0xFF);
  bytes += command;
  bytes += sep;
  put_u64_le(bytes, args.size());
  for (const auto& a : args) {
    bytes += a;
    bytes += sep;
  }
  put_u64_le(bytes, env.size());
  // Sorting a copy makes the order of `env` irrelevant here, while operator== still compares the
  // pairs in their given order.
  StringPairs sorted = env;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [name, value] : sorted) {
    bytes += name;
    bytes += sep;
    bytes += value;
    bytes += sep;
  }
  return siphash13(bytes);
}

StringPairs string_map(const json::value& value) {
  StringPairs out;
  const auto* obj = value.if_object();
  if (!obj) return out;
  for (const auto& kv : *obj)
    if (kv.value().is_string()) out.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

json::value extract_result(const json::value& reply, std::string_view method) {
  const auto* obj = reply.if_object();
  if (obj) {
    if (const auto* err = obj->if_contains("error")) {
      std::string text = "unknown error";
      if (const auto* e = err->if_object())
        if (const auto* m = e->if_contains("message"); m && m->is_string())
          text = std::string(m->get_string());
      throw error::AppError::internal(fmt::format("MCP server returned an error for '{}': {}", method, text));
    }
    if (const auto* result = obj->if_contains("result")) return *result;
  }
  return nullptr;
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so `chars` counts characters and a cut falls only where
    // the next one starts: "añb" cut to 2 stops at byte 3 and gives "añ…". A text of exactly
    // `max_chars` comes back unchanged.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::string message_text(std::optional<std::int64_t> id, std::string_view method, const json::value& params) {
  json::object message;
  if (id) message["id"] = *id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  json::value v(std::move(message));
  platform::json::sort_keys(v);
  return json::serialize(v);
}

std::optional<std::int64_t> message_id(const json::value& message) {
  const auto* obj = message.if_object();
  if (!obj) return std::nullopt;
  const auto* id = obj->if_contains("id");
  if (!id) return std::nullopt;
  if (id->is_int64()) return id->get_int64();
  // The range is checked before the cast: 2^63 would turn negative, so it gives no id instead.
  if (id->is_uint64() && id->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id->get_uint64());
  return std::nullopt;
}

std::vector<McpToolDef> read_tools_list(const json::value& result) {
  const auto* obj = result.if_object();
  if (!obj)
    throw error::AppError::internal(
        "malformed tools/list response: invalid type: expected struct ToolsListResult");
  const auto* tools = obj->if_contains("tools");
  if (!tools) return {};
  try {
    // One tool that does not read fails the whole list; no partial list is returned.
    return platform::json::read<std::vector<McpToolDef>>(*tools);
  } catch (const platform::json::ReadError& e) {
    throw error::AppError::internal(std::string("malformed tools/list response: ") + e.what());
  }
}

void LineFramer::feed(std::string_view bytes) {
  if (overflowed_) return;
  // Returned lines are dropped from the front only once they fill half the buffer, so the bytes
  // moved stay in proportion to the bytes read. `scanned_` counts from `start_` and needs no
  // change.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineFramer::next_line() {
  if (overflowed_) return std::nullopt;
  // Resumes after the part already searched, so a long line arriving in small pieces is not
  // scanned again from its start.
  auto pos = buffer_.find('\n', start_ + scanned_);
  if (pos == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    // An unfinished line is refused as soon as it is too long, without waiting for its line feed.
    // With a limit of 4, "abcd" may still be completed and "abcde" is refused.
    if (scanned_ > max_line_) overflowed_ = true;
    return std::nullopt;
  }
  if (pos - start_ > max_line_) {
    overflowed_ = true;
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, pos - start_);
  start_ = pos + 1;
  scanned_ = 0;
  return line;
}

std::optional<json::value> SseReplyReader::feed(std::string_view chunk) {
  // After the reply, later calls return it again; after an overflow they return none, which only
  // overflowed() tells apart from a reply still to come.
  if (reply_ || overflowed_) return reply_;
  received_ += chunk.size();
  if (received_ > max_bytes_) {
    overflowed_ = true;
    return std::nullopt;
  }
  // Hold back the bytes of a character the chunk ends inside of.
  std::string bytes = std::move(carry_);
  carry_.clear();
  bytes.append(chunk);
  std::size_t keep = 0;
  // A character takes at most 4 bytes, so at most 3 can be waiting for the rest. A chunk ending in
  // E2 82 finds the lead byte at back = 2, needs 3 and keeps 2 bytes; one ending in C3 A9 is
  // complete and keeps none.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xC0 && need > back) keep = back;
    break;
  }
  carry_ = bytes.substr(bytes.size() - keep);
  bytes.resize(bytes.size() - keep);
  text_ += platform::text::from_utf8_lossy(bytes);
  std::size_t start = 0;
  for (;;) {
    auto lf = text_.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view l(text_.data() + start, lf - start);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = lf + 1;
    if (reply_ || overflowed_) return reply_;
  }
  text_.erase(0, start);
  // Decoding can lengthen the text, one invalid byte becoming the 3 bytes of U+FFFD, so the check
  // on received_ alone does not bound what is held.
  if (text_.size() + data_bytes_ > max_bytes_) overflowed_ = true;
  return std::nullopt;
}

void SseReplyReader::line(std::string_view text) {
  if (text.empty()) {
    if (data_.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (i) joined += '\n';
      joined += data_[i];
    }
    // Emptied before parsing, so that an event that is not JSON leaves nothing behind for the next
    // one.
    data_.clear();
    data_bytes_ = 0;
    try {
      json::value v = platform::json::parse_value(joined);
      // Events with another id or none, such as a server's notifications, are passed over and
      // reading goes on.
      if (message_id(v) == id_) reply_ = std::move(v);
    } catch (const std::exception&) {
    }
    return;
  }
  if (text.substr(0, 5) != "data:") return;
  text.remove_prefix(5);
  // Only one space belongs to the framing: a value written after two spaces keeps the second.
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  data_.emplace_back(text);
  data_bytes_ += text.size() + 1;
  if (data_bytes_ > max_bytes_) overflowed_ = true;
}

McpConnection McpConnection::connect(const models::mcp_server::McpServer& server, const CallBounds& bounds) {
  // The variant starts with a null stdio pointer; each branch either stores a connection or
  // throws, so `c` is returned only once its handshake is done.
  McpConnection c;
  if (server.transport == "stdio") {
    c.transport_ = StdioMcpConnection::connect_resolved(ResolvedLaunch::from_server(server), bounds);
  } else if (server.transport == "http") {
    c.transport_ = HttpMcpConnection::connect(server, bounds);
  } else if (server.transport == "sse") {
    throw error::AppError::bad_request(
        "the legacy 'sse' transport isn't supported yet — most remote MCP servers (including GitHub) now use "
        "'http' (streamable HTTP); choose 'http'.");
  } else {
    throw error::AppError::bad_request("unknown MCP transport '" + server.transport + "'");
  }
  return c;
}

std::vector<McpToolDef> McpConnection::list_tools(const CallBounds& bounds) {
  // Both connection classes offer the same calls, so one generic lambda serves either. The held
  // pointer is null in a default-made or moved-from McpConnection, which must not be used.
  return std::visit([&](auto& t) { return t->list_tools(bounds); }, transport_);
}

json::value McpConnection::call_tool(std::string_view name, const json::value& arguments,
                                     const CallBounds& bounds) {
  return std::visit([&](auto& t) { return t->call_tool(name, arguments, bounds); }, transport_);
}

}  // namespace zarvo_backend::services::mcp_client
