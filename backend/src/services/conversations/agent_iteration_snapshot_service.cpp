/*
 * Stores one row per model call in two steps and reads the rows back. insert_pre_call writes the
 * request side before the call and returns an id, which complete_post_call needs to add usage and
 * stop reason afterwards. Neither step asks whether capture is on; the caller does that through
 * capture_enabled_for_session. Tool definitions are stored in full only when their hash changes
 * within a session, so find_tools_owner looks backwards for the row that holds the list in force.
 */
#include "services/conversations/agent_iteration_snapshot_service.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "models/entities/orchestration_support.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::agent_iteration_snapshot_service {

namespace pg = platform::pg;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::snapshots";

// SipHash-1-3 through OpenSSL's MAC interface: one compression round, three finalisation
// rounds, 8-byte output, zero key.
class SipHash13 {
 public:
  SipHash13() {
    // The MAC object may be released when the constructor ends, because the context made from it
    // keeps its own reference.
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                          EVP_MAC_free);
    if (!mac) throw std::runtime_error("SipHash is not available");
    ctx_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!ctx_) throw std::runtime_error("SipHash context could not be made");
    unsigned int size = 8, c_rounds = 1, d_rounds = 3;
    // The array holds pointers to the three locals above, which therefore have to outlive
    // EVP_MAC_init. Without these settings OpenSSL would use its defaults of 2 and 4 rounds and a
    // 16-byte tag, and new hashes would no longer match those already stored.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    const std::array<unsigned char, 16> key{};
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1)
      throw std::runtime_error("SipHash could not be initialised");
  }
  void update(std::string_view data) {
    EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  // Ends the computation, so call it once per object. The tag is read as a little-endian number
  // whatever the machine's byte order: bytes 34 12 followed by six zero bytes give 0x1234, which
  // callers print as "0000000000001234".
  std::uint64_t finish() {
    std::array<unsigned char, 8> out{};
    std::size_t len = 0;
    EVP_MAC_final(ctx_.get(), out.data(), &len, out.size());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    return value;
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_{nullptr, EVP_MAC_CTX_free};
};

// A missing row, a digest of unexpected shape and a failed query all give no hash. insert_pre_call
// then stores the full tool list, so a problem here costs space rather than losing the
// definitions.
std::optional<std::string> previous_hash(pg::Pool& pool, const platform::Uuid& session_id) {
  try {
    auto row = pool.exec(
                       "SELECT tools_digest FROM agent_iteration_snapshots WHERE session_id = $1 "
                       "ORDER BY captured_at DESC LIMIT 1",
                       {pg::uuid(session_id)})
                   .maybe_one();
    if (!row) return std::nullopt;
    auto digest = boost::json::parse(row->get<std::string>(0));
    if (!digest.is_object()) return std::nullopt;
    const auto* hash = digest.as_object().if_contains("schema_hash");
    if (!hash || !hash->is_string()) return std::nullopt;
    return std::string(hash->as_string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool parse_bool(std::string_view text) {
  std::string t(platform::text::is_valid_utf8(text) ? platform::text::trim(text) : text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values. Bytes
  // from 0x80 up pass unchanged, so multi-byte characters are not altered under any locale. For
  // example " Yes " is trimmed and lowered to "yes" and gives true, while "enabled" gives false.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool capture_enabled_from(const std::optional<std::string>& variable) {
  // Capture defaults to on only when there is no readable value. Once a readable value is set it
  // has to be one parse_bool accepts, so "maybe" switches capture off.
  if (!variable || !platform::text::is_valid_utf8(*variable)) return true;
  return parse_bool(*variable);
}

bool capture_enabled_globally() {
  // The static is initialised once, even when several threads arrive together, so a later change
  // of the variable has no effect until the process restarts. The null test is needed because a
  // std::string cannot be built from a null pointer.
  static const bool enabled = [] {
    const char* value = std::getenv("ZARVO_CAPTURE_CONTEXT_SNAPSHOTS");
    return capture_enabled_from(value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return enabled;
}

bool capture_enabled_for_session(pg::Pool& pool, const platform::Uuid& session_id) {
  // Testing the global switch first avoids a query per call when capture is off for the whole
  // process.
  if (!capture_enabled_globally()) return false;
  try {
    auto row = pool.exec("SELECT capture_snapshots FROM agent_sessions WHERE session_id = $1",
                         {pg::uuid(session_id)})
                   .maybe_one();
    // A session that does not exist counts as disabled, without a warning.
    return row && row->get<bool>(0);
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Warn, kTarget, "failed to read capture_snapshots flag, treating as disabled",
        {platform::log::str("error", e.what()), platform::log::display("session_id", session_id.str())});
    return false;
  }
}

std::string ToolsDigest::to_json() const {
  boost::json::object o;
  o["tool_count"] = tool_count;
  o["tool_chars"] = tool_chars;
  boost::json::array list;
  for (const auto& n : names) list.emplace_back(n);
  o["names"] = std::move(list);
  // previous_hash looks this key up in the stored row. If it were renamed only here, no earlier
  // hash would be found and every iteration would store its full tool list.
  o["schema_hash"] = schema_hash;
  return boost::json::serialize(o);
}

std::string siphash13_hex(std::string_view data) {
  SipHash13 hash;
  hash.update(data);
  return fmt::format("{:016x}", hash.finish());
}

// The hash depends on the order of the tools as well as their content, so the same definitions in
// another order count as a change. A definition that fails to serialise adds empty text but still
// contributes its name, its separator and one to the count.
ToolsDigest compute_tools_digest(const std::vector<ToolDefinition>& tools) {
  ToolsDigest digest;
  SipHash13 hash;
  for (const auto& tool : tools) {
    digest.names.push_back(tool.name);
    std::string text;
    try {
      text = platform::json::to_string(tool);
    } catch (const std::exception&) {
    }
    hash.update(text);
    // The separator marks where one definition ends, so the texts "ab" and "c" hash differently
    // from "a" and "bc". The byte 0xFF does not occur in valid UTF-8, so it cannot be mistaken for
    // part of a definition.
    hash.update(std::string_view("\xFF", 1));
    // Counts bytes of JSON without the separators: texts of 10 and 15 bytes give 25.
    digest.tool_chars += text.size();
  }
  digest.tool_count = tools.size();
  digest.schema_hash = fmt::format("{:016x}", hash.finish());
  return digest;
}

// The messages and tools pointers are borrowed and read only during this call. Null messages, or
// messages that fail to serialise, are stored as "[]", and null tools are treated as an empty
// list, so only database errors are meant to stop the insert.
platform::Uuid insert_pre_call(pg::Pool& pool, const PreCallSnapshot& s) {
  std::string messages = "[]";
  try {
    if (s.messages) messages = platform::json::to_string(*s.messages);
  } catch (const std::exception&) {
  }
  static const std::vector<ToolDefinition> kNoTools;
  const auto& tools = s.tools ? *s.tools : kNoTools;
  auto digest = compute_tools_digest(tools);
  std::optional<std::string> tools_full;
  // This has to run before the insert. Afterwards the session's newest row would normally be the
  // one just written, its hash would match, and a changed tool list would never be stored.
  auto previous = previous_hash(pool, s.session_id);
  // With hashes A, A, B on successive iterations, the first and third rows carry the full list and
  // the second leaves tools_full empty. The first row of a session has no predecessor and so
  // stores its list, even an empty one.
  if (!previous || *previous != digest.schema_hash) {
    try {
      tools_full = platform::json::to_string(tools);
    } catch (const std::exception&) {
      tools_full = "[]";
    }
  }
  // An absent index is bound as a NULL that still carries the int4 type.
  auto optional_int = [](const std::optional<std::int32_t>& v) {
    return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
  };
  // Values are matched to columns by position alone, so a new column needs its name, its
  // placeholder and its value added at the same place in all three lists.
  return pool
      .exec(
          "INSERT INTO agent_iteration_snapshots (session_id, turn_id, iteration, model, system_prompt, "
          "messages, "
          "tools_digest, tools_full, cache_checkpoint_index, within_turn_cache_index, est_system_tokens, "
          "est_tools_tokens, est_messages_tokens, est_total_tokens, collapsed_blocks, collapsed_chars) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) RETURNING "
          "snapshot_id",
          {pg::uuid(s.session_id), pg::uuid(s.turn_id), pg::int4(s.iteration), pg::text(s.model),
           pg::text(s.system_prompt), pg::jsonb(messages), pg::jsonb(digest.to_json()), pg::jsonb(tools_full),
           optional_int(s.cache_checkpoint_index), optional_int(s.within_turn_cache_index),
           pg::int4(s.est_system_tokens), pg::int4(s.est_tools_tokens), pg::int4(s.est_messages_tokens),
           pg::int4(s.est_total_tokens), pg::int4(s.collapsed_blocks), pg::int4(s.collapsed_chars)})
      .one()
      .get<platform::Uuid>(0);
}

void complete_post_call(pg::Pool& pool, const platform::Uuid& snapshot_id, const PostCallUsage& usage,
                        std::string_view stop_reason) {
  // The parameters are signed 32-bit integers while the counts are unsigned; counts up to
  // 2147483647 keep their value.
  auto int4 = [](std::uint32_t v) { return pg::int4(static_cast<std::int32_t>(v)); };
  // An id that matches no row updates nothing and raises no error. The insert leaves these columns
  // out, which is why the read records hold them as optionals.
  pool.exec(
      "UPDATE agent_iteration_snapshots SET actual_input_tokens = $2, actual_output_tokens = $3, "
      "actual_cache_creation_tokens = $4, actual_cache_read_tokens = $5, stop_reason = $6, completed_at = "
      "now() "
      "WHERE snapshot_id = $1",
      {pg::uuid(snapshot_id), int4(usage.input_tokens), int4(usage.output_tokens),
       int4(usage.cache_creation_tokens), int4(usage.cache_read_tokens), pg::text(stop_reason)});
}

ZARVO_JSON_RECORD_IMPL(SnapshotSummary)
ZARVO_JSON_RECORD_IMPL(SnapshotFull)

namespace {

using zarvo_backend::models::orchestration::support::jsonb_column;
using zarvo_backend::models::orchestration::support::optional_jsonb_column;

// The columns both records share, read by name.
template <class S>
void read_common(S& s, const pg::Row& row) {
  // The template relies on both record types using the same field names. Each column named here
  // must be in the row, so a column added here must also join the select list in list_for_session;
  // the SELECT * queries pick it up by themselves.
  s.snapshot_id = row.get<platform::Uuid>("snapshot_id");
  s.session_id = row.get<platform::Uuid>("session_id");
  s.turn_id = row.get<platform::Uuid>("turn_id");
  s.iteration = row.get<std::int32_t>("iteration");
  s.captured_at = row.get<Timestamp>("captured_at");
  s.model = row.get<std::string>("model");
  s.cache_checkpoint_index = row.get<std::optional<std::int32_t>>("cache_checkpoint_index");
  s.within_turn_cache_index = row.get<std::optional<std::int32_t>>("within_turn_cache_index");
  s.est_system_tokens = row.get<std::int32_t>("est_system_tokens");
  s.est_tools_tokens = row.get<std::int32_t>("est_tools_tokens");
  s.est_messages_tokens = row.get<std::int32_t>("est_messages_tokens");
  s.est_total_tokens = row.get<std::int32_t>("est_total_tokens");
  s.collapsed_blocks = row.get<std::int32_t>("collapsed_blocks");
  s.collapsed_chars = row.get<std::int32_t>("collapsed_chars");
  s.actual_input_tokens = row.get<std::optional<std::int32_t>>("actual_input_tokens");
  s.actual_output_tokens = row.get<std::optional<std::int32_t>>("actual_output_tokens");
  s.actual_cache_creation_tokens = row.get<std::optional<std::int32_t>>("actual_cache_creation_tokens");
  s.actual_cache_read_tokens = row.get<std::optional<std::int32_t>>("actual_cache_read_tokens");
  s.stop_reason = row.get<std::optional<std::string>>("stop_reason");
  s.completed_at = row.get<std::optional<Timestamp>>("completed_at");
  s.capture_version = row.get<std::int16_t>("capture_version");
  s.tools_digest = jsonb_column(row, "tools_digest");
}

}  // namespace

SnapshotSummary SnapshotSummary::from_row(const pg::Row& row) {
  SnapshotSummary s;
  read_common(s, row);
  return s;
}

// Needs a row that also has the three large columns, so rows from list_for_session's query will
// not do. tools_full is optional because rows whose tools did not change store none.
SnapshotFull SnapshotFull::from_row(const pg::Row& row) {
  SnapshotFull s;
  read_common(s, row);
  s.system_prompt = row.get<std::string>("system_prompt");
  s.messages = jsonb_column(row, "messages");
  s.tools_full = optional_jsonb_column(row, "tools_full");
  return s;
}

std::vector<SnapshotSummary> list_for_session(pg::Pool& pool, const platform::Uuid& session_id) {
  std::vector<SnapshotSummary> out;
  // The columns are spelled out so that the prompt, the messages and the full tool list are not
  // fetched for every row of a long session.
  for (const auto& row : pool.exec(
           "SELECT snapshot_id, session_id, turn_id, iteration, captured_at, model, cache_checkpoint_index,"
           " within_turn_cache_index, est_system_tokens, est_tools_tokens, est_messages_tokens, "
           "est_total_tokens,"
           " collapsed_blocks, collapsed_chars, actual_input_tokens, actual_output_tokens,"
           " actual_cache_creation_tokens, actual_cache_read_tokens, stop_reason, completed_at, "
           "capture_version,"
           " tools_digest FROM agent_iteration_snapshots WHERE session_id = $1 "
           "ORDER BY captured_at ASC, iteration ASC",
           {pg::uuid(session_id)}))
    out.push_back(SnapshotSummary::from_row(row));
  return out;
}

std::optional<SnapshotFull> find_snapshot(pg::Pool& pool, const platform::Uuid& snapshot_id) {
  auto row =
      pool.exec("SELECT * FROM agent_iteration_snapshots WHERE snapshot_id = $1", {pg::uuid(snapshot_id)})
          .maybe_one();
  if (!row) return std::nullopt;
  return SnapshotFull::from_row(*row);
}

std::optional<SnapshotFull> find_tools_owner(pg::Pool& pool, const platform::Uuid& snapshot_id) {
  // Here t is the given snapshot and s ranges over rows of the same session. The pair comparison
  // looks at captured_at first and at iteration only when the times are equal. Say rows 1 to 4
  // were captured in that order and only 1 and 3 hold tools: asking for 2 gives 1, asking for 4
  // gives 3, and asking for 3 gives 3 itself, because the comparison includes equality.
  auto row = pool.exec(
                     "SELECT s.* FROM agent_iteration_snapshots t JOIN agent_iteration_snapshots s"
                     " ON s.session_id = t.session_id AND (s.captured_at, s.iteration) <= (t.captured_at, "
                     "t.iteration)"
                     " AND s.tools_full IS NOT NULL "
                     "WHERE t.snapshot_id = $1 ORDER BY s.captured_at DESC, s.iteration DESC LIMIT 1",
                     {pg::uuid(snapshot_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return SnapshotFull::from_row(*row);
}

}  // namespace zarvo_backend::services::agent_iteration_snapshot_service
