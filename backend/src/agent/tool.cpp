/*
 * Holds the helpers tools use around their own work: reading arguments, checking what the scope
 * and the user's data allow, sending events and asking for approval. A check that fails throws
 * ToolError, whose prefixed text becomes the result the model reads, so the messages say what to
 * do next. Argument and scope checks need only their inputs, whereas the existence check, the
 * credential lookup and the approval queue go through the context's database pool, which must be
 * set for them.
 */
#include "agent/tool.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "error.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::agent::tool {

namespace json = boost::json;
namespace pg = platform::pg;

namespace {

// `category_name` uses the enum value as an index into this table. The assertion compares only the
// counts, so the order of the names must be kept in step with the enum by hand.
static_assert(zarvo_backend::models::tool_preset::TOOL_CATEGORY_NAMES.size() == kToolCategoryCount);

std::string_view prefix_of(ToolError::Kind kind) {
  switch (kind) {
    case ToolError::Kind::InvalidInput:
      return "Invalid input: ";
    case ToolError::Kind::Database:
      return "Database error: ";
    case ToolError::Kind::NotFound:
      return "Not found: ";
    case ToolError::Kind::Internal:
      return "Internal error: ";
  }
  return "Internal error: ";
}

bool is_placeholder(std::string_view raw) {
  auto t = platform::text::trim(raw);
  if (t.empty()) return true;
  if (t.find(' ') != std::string_view::npos || t.find('\n') != std::string_view::npos) return true;
  if (t.front() == '<' || t.front() == '[') return true;
  std::string upper(t);
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // bytes outside ASCII can be where char is signed.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view word : {"TBD", "NULL", "NONE", "TODO", "UNKNOWN", "PLACEHOLDER"})
    if (upper == word) return true;
  return false;
}

// Why `text` is not a UUID, in the words of the parser's checks.
std::string uuid_fault(std::string_view text) {
  std::string_view body = text;
  // The wrappers are removed first, so positions in the message count from 1 within what remains:
  // "{12g4}" reports `g` at 3.
  if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = body.substr(1, body.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-')
      return fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", c, i + 1);
  }
  // Hyphens are left out of the count, so a text with 32 digits gets past the length check and can
  // only have its hyphens misplaced.
  auto digits = static_cast<std::size_t>(std::count_if(
      body.begin(), body.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  if (digits != 32) return fmt::format("invalid length: expected 32 hexadecimal digits, found {}", digits);
  return "invalid group layout: expected groups of 8, 4, 4, 4 and 12 digits";
}

std::string uuid_list(const std::vector<platform::Uuid>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].str();
  return out + "]";
}

bool contains(const std::vector<platform::Uuid>& ids, const platform::Uuid& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string_view category_name(ToolCategory category) {
  return zarvo_backend::models::tool_preset::TOOL_CATEGORY_NAMES[static_cast<std::size_t>(category)];
}

// The full text is stored, not built on demand, because `what()` returns a pointer into it. It
// reads `payload_`, since the parameter has been moved from, so `payload_` must stay declared
// before `display_`.
ToolError::ToolError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), display_(std::string(prefix_of(kind)) + payload_) {}

bool ToolContext::send_event(types::AgentEvent event) const {
  if (!events) return false;
  // The turn's stop token goes along so that a send ends when the turn is stopped; any outcome
  // other than Sent is reported as false.
  return events->send_or_stop(std::move(event), stop) == types::EventSender::Outcome::Sent;
}

std::optional<services::credential_service::DecryptedCredential> ToolContext::get_credential(
    std::string_view service_name) const {
  try {
    return services::credential_service::get_credential(*db, user_id, service_name);
  } catch (const zarvo_backend::error::AppError& e) {
    throw ToolError::internal("credential lookup failed: " + e.display());
  } catch (const pg::Error& e) {
    throw ToolError::internal(std::string("credential lookup failed: ") + e.what());
  }
}

std::string default_summary(std::uint64_t bytes) {
  return fmt::format(
      "Body stashed ({} bytes) — this Handle is metadata, NOT the content. Call `read_tool_result` with the "
      "`ref_id` field to read the body. If `size_bytes` is too large to read whole, pass `head_bytes` or "
      "`tail_bytes` to slice. Do not re-call the original tool — you will just get another Handle of the "
      "same "
      "body.",
      bytes);
}

// Uses only the size of the body; a tool that can say something about the content overrides this.
std::string AgentTool::summarize(std::string_view body) const {
  return default_summary(body.size());
}

platform::Uuid parse_uuid(const json::value& args, std::string_view key) {
  // Arguments that are not an object are treated like an object without the key, so both end in
  // the same message.
  const json::value* member = args.is_object() ? args.as_object().if_contains(key) : nullptr;
  if (!member || !member->is_string())
    throw ToolError::invalid_input(fmt::format("missing or invalid '{}' (expected UUID string)", key));
  std::string_view text = member->as_string();
  // Parsing comes first, so the placeholder and syntax checks only choose the wording of a failure
  // and never turn down a valid id.
  if (auto id = platform::Uuid::parse(text)) return *id;
  if (is_placeholder(text)) {
    throw ToolError::invalid_input(fmt::format(
        "'{}' was given the placeholder {} instead of a real UUID. You MUST look up the actual id first — "
        "call "
        "`list_rows` / `search_rows` / `list_entity_types` to get real UUIDs — and then retry this tool with "
        "the real value. Never put natural-language placeholders (brackets, prose, 'TBD', 'unknown', …) in "
        "UUID "
        "fields.",
        key, platform::log::quoted(text)));
  }
  throw ToolError::invalid_input(fmt::format("invalid UUID for '{}': {}", key, uuid_fault(text)));
}

std::optional<std::uint32_t> parse_optional_u32(const json::value& args, std::string_view key) {
  const json::value* member = args.is_object() ? args.as_object().if_contains(key) : nullptr;
  if (!member) return std::nullopt;
  // Larger values wrap: 4294967301 comes out as 5.
  if (member->is_uint64()) return static_cast<std::uint32_t>(member->as_uint64());
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so ordinary
  // numbers arrive here. Negative numbers and doubles, 5.0 included, give none.
  if (member->is_int64()) {
    auto v = member->as_int64();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

void validate_write_target(const AgentContextScope& scope, const platform::Uuid& id) {
  // A non-empty output list decides alone: with outputs {A} and inputs {B}, B is refused although
  // it is in scope. Without outputs the input list is the limit, and with both lists empty every
  // entity type passes.
  if (!scope.output_entity_type_ids.empty()) {
    if (contains(scope.output_entity_type_ids, id)) return;
    throw ToolError::invalid_input(
        fmt::format("Entity type {} is not a designated write target. Writable entity types: {}", id.str(),
                    uuid_list(scope.output_entity_type_ids)));
  }
  if (!scope.input_entity_type_ids.empty() && !contains(scope.input_entity_type_ids, id)) {
    throw ToolError::invalid_input(
        fmt::format("Entity type {} is not in the agent's scope. Allowed entity types: {}", id.str(),
                    uuid_list(scope.input_entity_type_ids)));
  }
}

std::optional<std::string> resolve_primary_folder(const AgentContextScope& scope,
                                                  const std::vector<std::string>& write_roots) {
  if (scope.primary_folder) {
    std::string trimmed(platform::text::trim(*scope.primary_folder));
    // The primary folder counts only when its trimmed text equals an entry of the input folders
    // exactly. Otherwise the first input folder is used, then the first write root, then none.
    if (!trimmed.empty() && std::find(scope.input_folders.begin(), scope.input_folders.end(), trimmed) !=
                                scope.input_folders.end())
      return trimmed;
  }
  if (!scope.input_folders.empty()) return scope.input_folders.front();
  if (!write_roots.empty()) return write_roots.front();
  return std::nullopt;
}

void validate_entity_type_exists(const ToolContext& ctx, const platform::Uuid& id) {
  bool exists = false;
  try {
    // The query also matches the user, so another user's entity type gets the same answer as one
    // that does not exist. EXISTS yields exactly one row, which is why `one()` fits even when
    // nothing matches.
    exists =
        ctx.db
            ->exec(
                "SELECT EXISTS(SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2)",
                {pg::uuid(id), pg::uuid(ctx.user_id)})
            .one()
            .get<bool>(0);
  } catch (const pg::Error& e) {
    throw ToolError::internal(std::string("entity type existence check failed: ") + e.what());
  }
  if (!exists) {
    throw ToolError::invalid_input(
        fmt::format("Entity type {} does not exist or is not accessible. Call `list_entity_types` to see "
                    "real UUIDs and retry "
                    "with one of those.",
                    id.str()));
  }
}

std::optional<ToolResult> maybe_enqueue_external_action(const ToolContext& ctx, std::string_view tool_name,
                                                        const json::value& tool_input,
                                                        std::string_view display_summary) {
  // Only `require_approval` is consulted here; `auto_approve` has no effect on this decision.
  if (!ctx.require_approval) return std::nullopt;
  namespace outbox = services::pending_external_action_service;
  outbox::PendingExternalAction action;
  try {
    action = outbox::enqueue(
        *ctx.db, {ctx.user_id, std::string(tool_name), tool_input, std::string(display_summary), "agent",
                  ctx.session_id, std::nullopt, ctx.tool_use_id, std::nullopt});
  } catch (const std::exception& e) {
    // A failure to queue must throw: returning none would tell the caller to carry out the action
    // without approval.
    throw ToolError::internal(std::string("Failed to enqueue external action: ") + e.what());
  }
  json::object o;
  o["message"] =
      fmt::format("External action queued for review: {}. Awaiting user approval in Automation > Outbox.",
                  display_summary);
  o["pending_action_id"] = action.action_id.str();
  o["status"] = "pending_approval";
  o["tool"] = tool_name;
  // Queueing counts as a success, so the model sees no error to retry; the "pending_approval"
  // status tells it that the action has not run yet.
  return ToolResult::success(json::serialize(o));
}

}  // namespace zarvo_backend::agent::tool
