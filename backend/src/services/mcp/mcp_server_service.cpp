/*
 * Stores users' MCP server rows in Postgres and runs their tools, through a leased stdio process
 * or a connection opened for the call. Writes pass env and headers through seal_values, and each
 * row read from mcp_servers goes through opened before a caller sees it. Tool calls start at
 * usable_server, which refuses disabled servers, and then branch on the transport. Discovery also
 * refreshes the cache row that get_cached_tools reads. Update and delete change the row first and
 * evict from the process pool afterwards, so that warm processes follow the stored launch.
 */
#include "services/mcp/mcp_server_service.hpp"

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::mcp_server_service {

namespace pg = platform::pg;

namespace {

namespace json = boost::json;
namespace log = platform::log;

constexpr std::string_view kServiceTarget = "zarvo_backend::services::mcp_server_service";
// Marks a sealed string and its format. Both directions test for it, so with another prefix
// open_values would no longer recognise stored rows and would hand out their ciphertext as the
// value.
constexpr std::string_view kSealedPrefix = "enc:v1:";

bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The object with each string value sealed; any other value as it is.
json::value seal_values(const json::value& value) {
  const auto* obj = value.if_object();
  if (!obj) return value;
  json::object out;
  // Fetched at the first string that needs sealing, so an object with nothing to seal does not ask
  // for the key.
  std::optional<std::array<std::uint8_t, 32>> key;
  for (const auto& kv : *obj) {
    // A string that already has the prefix is copied as it is. Update feeds back what open_values
    // returned, including values that did not open, and sealing those again would wrap ciphertext
    // in ciphertext.
    if (!kv.value().is_string() || std::string_view(kv.value().get_string()).starts_with(kSealedPrefix)) {
      out[kv.key()] = kv.value();
      continue;
    }
    if (!key) key = llm_key_service::get_encryption_key();
    auto sealed = llm_key_service::encrypt(std::string_view(kv.value().get_string()), *key);
    // Base64 has no colon in its alphabet, so the one between nonce and ciphertext is enough for
    // open_values to split them again.
    out[kv.key()] = std::string(kSealedPrefix) + platform::crypto::base64_encode(sealed.nonce) + ":" +
                    platform::crypto::base64_encode(sealed.ciphertext);
  }
  if (key) platform::crypto::cleanse(*key);
  return out;
}

// The object with each sealed value opened; a value that does not open stays as stored.
json::value open_values(const json::value& value, const platform::Uuid& server_id) {
  const auto* obj = value.if_object();
  if (!obj) return value;
  json::object out;
  std::optional<std::array<std::uint8_t, 32>> key;
  for (const auto& kv : *obj) {
    // The stored form goes in first and is replaced only once decrypt has succeeded, so every
    // early continue and every failure leaves the member present and unchanged.
    out[kv.key()] = kv.value();
    if (!kv.value().is_string()) continue;
    std::string_view text = kv.value().get_string();
    if (!text.starts_with(kSealedPrefix)) continue;
    text.remove_prefix(kSealedPrefix.size());
    auto colon = text.find(':');
    auto nonce = platform::crypto::base64_decode(text.substr(0, colon));
    // Without a colon, find gives npos and the nonce is decoded from the whole rest. The
    // ciphertext is then left empty, because npos + 1 would wrap to 0; a missing part ends in the
    // malformed error below.
    auto cipher = colon == std::string_view::npos ? std::nullopt
                                                  : platform::crypto::base64_decode(text.substr(colon + 1));
    // The try sits inside the loop, so one unreadable value costs a warning and the other members
    // are still opened.
    try {
      if (!nonce || !cipher) throw std::runtime_error("malformed sealed value");
      if (!key) key = llm_key_service::get_encryption_key();
      out[kv.key()] = llm_key_service::decrypt(*cipher, *nonce, *key);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kServiceTarget,
                std::string("failed to open a stored MCP server value: ") + e.what(),
                {log::str("mcp_server_id", server_id.str()), log::str("member", std::string(kv.key()))});
    }
  }
  if (key) platform::crypto::cleanse(*key);
  return out;
}

}  // namespace
using error::AppError;
using models::mcp_server::McpServer;

namespace {

McpServer opened(McpServer s) {
  s.env = open_values(s.env, s.mcp_server_id);
  s.headers = open_values(s.headers, s.mcp_server_id);
  return s;
}

// An AppError gives its own display text, a database error is first wrapped as AppError::database,
// and any other exception gives what().
std::string display_of(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
  if (const auto* db = dynamic_cast<const pg::Error*>(&e)) return AppError::database(*db).display();
  return e.what();
}

// A caller's pool is used as it is and keep stays empty. For the global pool, keep holds the
// shared pointer that backs the returned reference, so callers declare it before the lease: locals
// are destroyed in reverse order, which ends the lease first.
mcp_process_pool::McpProcessPool& pool_or_global(mcp_process_pool::McpProcessPool* processes,
                                                 std::shared_ptr<mcp_process_pool::McpProcessPool>& keep) {
  if (processes) return *processes;
  keep = mcp_process_pool::global_pool();
  return *keep;
}

// The lookup comes first, so another user's disabled server still answers not found, and only the
// owner learns that it is disabled.
McpServer usable_server(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& server_id) {
  McpServer server = get_mcp_server(pool, user_id, server_id);
  if (!server.enabled)
    throw AppError::bad_request("MCP server '" + server.name +
                                "' is disabled — enable it before connecting.");
  return server;
}

// Columns for the RETURNING clauses of create and update, whose rows go to McpServer::from_row
// like those of the SELECT * reads. A column that from_row needs has to be listed here too.
constexpr const char* kServerColumns =
    "mcp_server_id, user_id, name, description, transport, url, command, args, env, enabled, created_at, "
    "updated_at, headers";

}  // namespace

ZARVO_JSON_RECORD_IMPL(CachedMcpTools)

McpServer get_mcp_server(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& server_id) {
  auto row = pool.exec("SELECT * FROM mcp_servers WHERE mcp_server_id = $1 AND user_id = $2",
                       {pg::uuid(server_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return opened(McpServer::from_row(*row));
}

std::vector<McpServer> list_mcp_servers(pg::Pool& pool, const platform::Uuid& user_id) {
  std::vector<McpServer> out;
  // The id as second sort key keeps rows with equal created_at in the same order from call to
  // call.
  for (auto row :
       pool.exec("SELECT * FROM mcp_servers WHERE user_id = $1 ORDER BY created_at DESC, mcp_server_id",
                 {pg::uuid(user_id)}))
    out.push_back(opened(McpServer::from_row(row)));
  return out;
}

std::string default_transport() {
  return "stdio";
}

// The comparison is exact, so "HTTP" or an empty string is refused. The check matters later,
// because invoke_tool and discover_tools treat everything but "stdio" as a connection to open.
void validate_transport(std::string_view transport) {
  if (transport == "stdio" || transport == "sse" || transport == "http") return;
  throw AppError::bad_request("transport must be one of stdio|sse|http, got '" + std::string(transport) +
                              "'");
}

McpServer create_mcp_server(pg::Pool& pool, const platform::Uuid& user_id,
                            const models::mcp_server::CreateMcpServerRequest& request) {
  validate_transport(request.transport);
  const json::value args = request.args ? *request.args : json::value(json::array());
  // Sealing comes before serializing, so the statement's parameters already carry ciphertext. The
  // args are stored as given.
  const json::value env = seal_values(request.env ? *request.env : json::value(json::object()));
  const json::value headers = seal_values(request.headers ? *request.headers : json::value(json::object()));
  auto row =
      pool.exec(std::string("INSERT INTO mcp_servers (user_id, name, description, transport, url, command, "
                            "args, env, headers, enabled) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                            "RETURNING ") +
                    kServerColumns,
                {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                 pg::text(request.transport), pg::text(request.url), pg::text(request.command),
                 pg::jsonb(json::serialize(args)), pg::jsonb(json::serialize(env)),
                 pg::jsonb(json::serialize(headers)), pg::boolean(request.enabled)})
          .one();
  return opened(McpServer::from_row(row));
}

McpServer update_mcp_server(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& server_id,
                            const models::mcp_server::UpdateMcpServerRequest& request) {
  McpServer stored;
  McpServer updated;
  {
    auto tx = pool.begin();
    // FOR UPDATE holds the row until the commit. Without it, two partial updates could both read
    // the old row, and the later write would put back fields the earlier one had changed.
    auto row = tx.exec("SELECT * FROM mcp_servers WHERE mcp_server_id = $1 AND user_id = $2 FOR UPDATE",
                       {pg::uuid(server_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) throw AppError::not_found("not found");
    stored = opened(McpServer::from_row(*row));
    const std::string transport = request.transport ? *request.transport : stored.transport;
    validate_transport(transport);
    auto pick = [](const auto& given, const auto& kept) { return given ? *given : kept; };
    const json::value args = pick(request.args, stored.args);
    // The stored side is already opened here, so kept values are sealed anew at each update. A
    // given env replaces the whole object without a merge by member: stored members A and B with a
    // given A leave only A.
    const json::value env = seal_values(pick(request.env, stored.env));
    const json::value headers = seal_values(pick(request.headers, stored.headers));
    auto written =
        tx.exec(std::string(
                    "UPDATE mcp_servers SET name = $3, description = $4, transport = $5, url = $6, "
                    "command = $7, args = $8, env = $9, headers = $10, enabled = $11, updated_at = now() "
                    "WHERE mcp_server_id = $1 AND user_id = $2 RETURNING ") +
                    kServerColumns,
                {pg::uuid(server_id), pg::uuid(user_id), pg::text(pick(request.name, stored.name)),
                 pg::text(request.description ? request.description : stored.description),
                 pg::text(transport), pg::text(request.url ? request.url : stored.url),
                 pg::text(request.command ? request.command : stored.command),
                 pg::jsonb(json::serialize(args)), pg::jsonb(json::serialize(env)),
                 pg::jsonb(json::serialize(headers)), pg::boolean(pick(request.enabled, stored.enabled))})
            .one();
    updated = opened(McpServer::from_row(written));
    tx.commit();
  }
  // The warm process of a launch the server no longer has ends now, not at its idle time.
  std::optional<std::uint64_t> keep;
  // Only an enabled stdio server has a launch worth keeping. Otherwise, or when the launch cannot
  // be resolved, keep stays empty and no process of this server is spared.
  if (updated.enabled && updated.transport == "stdio") {
    try {
      keep = mcp_client::ResolvedLaunch::from_server(updated).fingerprint();
    } catch (const std::exception&) {
    }
  }
  // Runs after the block above has committed, so that a failed update leaves the warm processes
  // alone.
  mcp_process_pool::global_pool()->evict_server(server_id, keep);
  return updated;
}

void delete_mcp_server(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& server_id) {
  auto r = pool.exec("DELETE FROM mcp_servers WHERE mcp_server_id = $1 AND user_id = $2",
                     {pg::uuid(server_id), pg::uuid(user_id)});
  // Zero rows means a missing id or another user's server. The throw comes before the eviction, so
  // such a call does not end processes of a server the user does not own.
  if (r.rows_affected() == 0) throw AppError::not_found("not found");
  mcp_process_pool::global_pool()->evict_server(server_id);
}

json::value invoke_tool(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& server_id,
                        std::string_view tool_name, const json::value& arguments,
                        mcp_process_pool::McpProcessPool* processes, std::stop_token stop) {
  McpServer server = usable_server(pool, user_id, server_id);
  // The deadline is set once, after the row is read, and then covers the lease or connect as well
  // as the call itself.
  const auto bounds = mcp_client::CallBounds::from_now(std::move(stop));
  if (server.transport == "stdio") {
    auto launch = mcp_client::ResolvedLaunch::from_server(server);
    std::shared_ptr<mcp_process_pool::McpProcessPool> keep;
    auto lease = pool_or_global(processes, keep).acquire(server_id, launch, bounds);
    return lease.with_connection(
        [&](mcp_client::StdioMcpConnection& c) { return c.call_tool(tool_name, arguments, lease.bounds()); });
  }
  auto connection = mcp_client::McpConnection::connect(server, bounds);
  return connection.call_tool(tool_name, arguments, bounds);
}

std::vector<mcp_client::McpToolDef> discover_tools(pg::Pool& pool, const platform::Uuid& user_id,
                                                   const platform::Uuid& server_id,
                                                   mcp_process_pool::McpProcessPool* processes,
                                                   std::stop_token stop) {
  McpServer server = usable_server(pool, user_id, server_id);
  const auto bounds = mcp_client::CallBounds::from_now(std::move(stop));
  std::vector<mcp_client::McpToolDef> tools;
  if (server.transport == "stdio") {
    auto launch = mcp_client::ResolvedLaunch::from_server(server);
    std::shared_ptr<mcp_process_pool::McpProcessPool> keep;
    auto lease = pool_or_global(processes, keep).acquire(server_id, launch, bounds);
    tools = lease.with_connection(
        [&](mcp_client::StdioMcpConnection& c) { return c.list_tools(lease.bounds()); });
  } else {
    auto connection = mcp_client::McpConnection::connect(server, bounds);
    tools = connection.list_tools(bounds);
  }
  // The tools are already in hand, so a failure to store them is only logged. An earlier cache row
  // then stays, and get_cached_tools goes on giving the older list.
  try {
    cache_tools(pool, server_id, user_id, tools);
  } catch (const std::exception& e) {
    log::emit(log::Level::Warn, kServiceTarget, "failed to cache MCP tools: " + display_of(e),
              {log::str("mcp_server_id", server_id.str())});
  }
  return tools;
}

void cache_tools(pg::Pool& pool, const platform::Uuid& server_id, const platform::Uuid& user_id,
                 const std::vector<mcp_client::McpToolDef>& tools) {
  std::string text;
  try {
    text = platform::json::to_string(tools);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("serialize mcp tools for cache: ") + e.what());
  }
  // The conflict target means one row per server, and each discovery replaces the whole list: a
  // tool the server has dropped leaves the cache too.
  pool.exec(
      "INSERT INTO mcp_server_tools (mcp_server_id, user_id, tools, fetched_at)\n"
      "VALUES ($1, $2, $3, now())\n"
      "ON CONFLICT (mcp_server_id)\n"
      "DO UPDATE SET tools = EXCLUDED.tools, fetched_at = EXCLUDED.fetched_at, user_id = EXCLUDED.user_id",
      {pg::uuid(server_id), pg::uuid(user_id), pg::jsonb(text)});
}

std::optional<CachedMcpTools> get_cached_tools(pg::Pool& pool, const platform::Uuid& user_id,
                                               const platform::Uuid& server_id) {
  auto row =
      pool.exec("SELECT tools, fetched_at FROM mcp_server_tools WHERE mcp_server_id = $1 AND user_id = $2",
                {pg::uuid(server_id), pg::uuid(user_id)})
          .maybe_one();
  // No row differs from an empty list: a server that was asked and offers no tools gives a value
  // with empty tools.
  if (!row) return std::nullopt;
  CachedMcpTools cached;
  cached.fetched_at = row->get<platform::json::Timestamp>("fetched_at");
  try {
    cached.tools = platform::json::read<std::vector<mcp_client::McpToolDef>>(
        platform::json::parse_value(row->raw(row->column("tools"))));
  } catch (const platform::json::ReadError& e) {
    throw AppError::internal("deserialize cached mcp tools: " + e.message());
  }
  return cached;
}

McpLaunchList resolve_stdio_launches(pg::Pool& pool, const platform::Uuid& user_id,
                                     const std::vector<platform::Uuid>& server_ids) {
  McpLaunchList out;
  for (const auto& id : server_ids) {
    // Each id has its own lookup and its own try, so a deleted server or an unusable command drops
    // that entry and the rest are still resolved.
    try {
      auto server = get_mcp_server(pool, user_id, id);
      if (server.enabled && server.transport == "stdio")
        out.emplace_back(id, mcp_client::ResolvedLaunch::from_server(server));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// A separator is only noted when met and written before the next kept character, which trims both
// ends and collapses runs in one pass. For "--My  Tool--" the leading dashes are ignored while
// slug is empty, the two spaces become one "_" before "t", and the trailing dashes are never
// written, giving "my_tool". Different names can share a slug: "a b" and "a-b" both give "a_b".
std::string slugify(std::string_view server_name) {
  // Multi-byte characters become one "_" per byte; the collapse below makes that one.
  const std::string lowered = services::entity_row_service::unicode_lower(server_name);
  std::string slug;
  bool pending_separator = false;
  for (char c : lowered) {
    if (!is_slug_char(c)) {
      pending_separator = !slug.empty();
      continue;
    }
    if (pending_separator) slug += '_';
    pending_separator = false;
    slug += c;
  }
  return slug.empty() ? "mcp" : slug;
}

}  // namespace zarvo_backend::services::mcp_server_service
