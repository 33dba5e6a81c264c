/*
 * Reads a stored tool result back for the agent, looking it up by session and ref_id. The call
 * checks its context and arguments first, then fetches the blob, then cuts it twice: once to the
 * requested head or tail, once to the per-call cap. Both cuts use offset_after_chars, so a slice
 * of UTF-8 text ends on a character boundary. Bad input, an unknown ref and a failed lookup are
 * thrown as ToolError, while an over-long selection still succeeds with a notice appended.
 */
#include "agent/tools/read_tool_result.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/blob_store.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::read_tool_result {

namespace json = boost::json;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kDescription =
    "Read the full body (or a slice) of a Tool Result Handle by its ref_id. Use this when a prior tool "
    "returned a Handle JSON (with `ref_id` and `summary`) instead of a full body and you need to inspect the "
    "content. Pass `head_bytes` to take the first N bytes, `tail_bytes` for the last N, or neither for the "
    "whole body. This ALWAYS returns the body (capped at ~32 KB with a clear truncation note) — it never "
    "turns into another Handle, and what you read stays readable, so read it once with a generous slice "
    "rather than hedging with tiny head/tail reads. If the body is bigger than the cap, page through it with "
    "`head_bytes`/`tail_bytes`. Refs are scoped to this conversation; refs from elsewhere will not resolve.";

// A member that counts only as a JSON integer of at least 0 (a fraction, a negative number, a
// string or null count as absent).
std::optional<std::uint64_t> count_arg(const json::object& args, std::string_view key) {
  // Zero counts as given, so a head_bytes of 0 selects an empty text, while -5 or "10" is ignored
  // and the whole body is selected.
  const json::value* v = args.if_contains(key);
  if (!v) return std::nullopt;
  // Boost.JSON holds integers as signed or unsigned, so both kinds are tested. The sign check
  // comes before the cast, which would turn -1 into a huge count.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The byte offset after the first `n` characters of UTF-8 `text` (its size when it has fewer).
std::size_t offset_after_chars(std::string_view text, std::uint64_t n) {
  // Each round steps over one lead byte and then its continuation bytes (10xxxxxx). For "aéb" and
  // n = 2 the offset goes to 1, then to 3, as é takes two bytes.
  std::size_t i = 0;
  for (std::uint64_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Counts the bytes that are not continuation bytes, which is one per character in valid UTF-8:
// "aéb" has 4 bytes and gives 3.
std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

tool::ToolDefinition ReadToolResultTool::definition() const {
  // Boost.JSON turns a brace list of string-keyed pairs into an object, which is how the nested
  // lists here become property schemas.
  json::object properties;
  properties["ref_id"] = {{"type", "string"},
                          {"description", "The ref_id field from a Tool Result Handle. UUID."}};
  properties["head_bytes"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"description",
       "Optional. Return only the first N bytes of the body. Mutually exclusive with tail_bytes."}};
  properties["tail_bytes"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"description",
       "Optional. Return only the last N bytes of the body. Mutually exclusive with head_bytes."}};
  json::object schema{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"ref_id"}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

ToolResult ReadToolResultTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Both are dereferenced in the fetch below, so this test must stay ahead of it.
  if (!ctx.session_id || !ctx.db)
    throw ToolError::internal("read_tool_result called outside an agent session — no session_id on context");
  static const json::object kEmpty;
  // Arguments that are not an object are read as an empty one and so end in the missing 'ref_id'
  // error.
  const json::object& input = args.is_object() ? args.get_object() : kEmpty;
  const json::value* ref = input.if_contains("ref_id");
  if (!ref || !ref->is_string()) throw ToolError::invalid_input("missing 'ref_id'");
  const std::string_view ref_text = ref->get_string();
  auto ref_id = platform::Uuid::parse(ref_text);
  if (!ref_id)
    throw ToolError::invalid_input(fmt::format(
        "invalid UUID for 'ref_id': `{}` is not 32 hexadecimal digits, hyphenated or not", ref_text));
  const auto head = count_arg(input, "head_bytes");
  const auto tail = count_arg(input, "tail_bytes");
  // Tested on presence, not on value: a head of 0 with a tail of 5 is refused too.
  if (head && tail)
    throw ToolError::invalid_input("'head_bytes' and 'tail_bytes' are mutually exclusive — pass at most one");

  std::optional<blob_store::ToolResultBlob> blob;
  try {
    blob = blob_store::fetch(*ctx.db, *ctx.session_id, *ref_id);
  } catch (const platform::pg::Error& e) {
    throw ToolError::internal(std::string("blob lookup failed: ") + error::AppError::database(e).what());
  }
  if (!blob)
    throw ToolError::not_found(
        "ref_id " + ref_id->str() +
        " not found in this session — it may belong to a different conversation or have "
        "been deleted");

  // The three views body, selected and kept point into blob, which must outlive them; the text is
  // copied when the result string is built.
  std::string_view body = blob->body;
  std::string_view selected = body;
  if (head) {
    selected = body.substr(0, offset_after_chars(body, *head));
  } else if (tail) {
    // A tail is turned into a number of characters to skip: 10 characters with a tail of 4 skip 6.
    // A tail of at least the total skips 0, which also keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t total = char_count(body);
    selected = body.substr(offset_after_chars(body, total > *tail ? total - *tail : 0));
  }
  if (selected.size() <= kReadCap) return ToolResult::success(std::string(selected));
  std::string_view kept = selected.substr(0, offset_after_chars(selected, kReadCap));
  // The second figure is the size of the stored body, not of the selection: a tail of 40000 from a
  // 100000-byte ASCII body reports 32768 of 100000 bytes.
  return ToolResult::success(
      fmt::format("{}\n\n[... read_tool_result truncated to {} of {} bytes. This is the full readable result "
                  "for this call "
                  "— it will NOT turn into another Handle. To see more, call read_tool_result again with "
                  "`head_bytes`/`tail_bytes` to page to a specific region.]",
                  kept, kept.size(), body.size()));
}

}  // namespace zarvo_backend::agent::tools::read_tool_result
