#include "agent/context/history_view.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <unordered_map>

#include "platform/log.hpp"

namespace zarvo_backend::agent::history_view {

namespace json = boost::json;
namespace llm = zarvo_llm_core::types;
namespace log = platform::log;

namespace {

constexpr std::string_view kTokens = "zarvo_backend::agent::tokens";
constexpr std::string_view kInputNote =
    "Large field(s) of this past tool call were elided to save context (see `_elided_fields`); the remaining "
    "fields are real and show what was called. Do NOT pass this object (with its `_collapsed` marker) back "
    "into a tool — re-issue the tool with fresh arguments, re-reading the source for any elided field.";

// Returns 0 when the replacement is not shorter, since the unsigned difference would wrap. A
// 200-byte body with a 250-byte placeholder adds nothing to the total.
std::uint64_t saving(std::uint64_t before, std::uint64_t after) {
  return after < before ? before - after : 0;
}

// No size is given when serialization throws; callers then leave the value as it is or count no
// saving.
std::optional<std::size_t> compact_size(const json::value& v) {
  try {
    return json::serialize(v).size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The input without its members longer than 512 bytes, marked as collapsed; none when no
// member was left out.
std::optional<json::object> collapse_input(const json::object& input, std::uint64_t original_size) {
  std::map<std::string_view, const json::value*> kept;
  std::vector<std::string_view> elided;
  for (const auto& member : input) {
    auto size = compact_size(member.value());
    // The serialized size is compared, so quotes and escapes count: a string of 511 plain letters
    // measures 513 and is left out. A member of exactly 512 bytes stays, as does one whose size is
    // unknown.
    if (size && *size > kMaxKeptInputMember)
      elided.push_back(member.key());
    else
      kept.emplace(member.key(), &member.value());
  }
  if (elided.empty()) return std::nullopt;
  std::sort(elided.begin(), elided.end());
  json::array names;
  for (auto name : elided) names.emplace_back(name);

  // The map sorts the members by key, so the result does not depend on the order of the input's
  // members.
  std::map<std::string_view, json::value> members;
  for (const auto& [key, value] : kept) members.emplace(key, *value);
  // These four assignments come after the kept members and replace any of the same name, so the
  // marker fields always hold the values set here.
  members.insert_or_assign("_collapsed", true);
  members.insert_or_assign("_elided_fields", std::move(names));
  members.insert_or_assign("original_chars", original_size);
  members.insert_or_assign("note", kInputNote);
  json::object out;
  out.reserve(members.size());
  for (auto& [key, value] : members) out.emplace(key, std::move(value));
  return out;
}

}  // namespace

CollapsedHistory build_collapsed_messages(std::span<const Message> messages,
                                          std::span<const std::optional<std::uint32_t>> iterations,
                                          std::uint32_t current_iteration, std::uint32_t keep,
                                          std::uint64_t min_bytes,
                                          const std::map<std::string, std::uint8_t>& policies) {
  CollapsedHistory out;
  // Without one iteration per message the age of a message cannot be told, so the whole history is
  // returned uncollapsed.
  if (messages.size() != iterations.size()) {
    log::emit(log::Level::Warn, kTokens,
              "history collapse: parallel vecs out of sync, falling back to verbatim history",
              {log::display("messages_len", std::to_string(messages.size())),
               log::display("iterations_len", std::to_string(iterations.size()))});
    out.messages.assign(messages.begin(), messages.end());
    return out;
  }

  // The views point into `messages`, which is not modified while these maps are in use. If an id
  // occurs twice, the later call wins.
  std::unordered_map<std::string_view, std::string_view> names, ref_ids;
  for (const auto& message : messages) {
    if (message.role != llm::Role::Assistant) continue;
    for (const auto& block : message.content) {
      const auto* use = block.get_if<llm::ContentBlock::ToolUse>();
      if (!use) continue;
      names[use->id] = use->name;
      if (use->name != "read_tool_result" || !use->input.is_object()) continue;
      const auto* ref = use->input.as_object().if_contains("ref_id");
      if (ref && ref->is_string()) ref_ids[use->id] = ref->as_string();
    }
  }

  // Signed arithmetic lets the threshold go below zero early in a turn: iteration 2 with keep 5
  // gives -3, and no numbered message is old.
  const std::int64_t threshold = std::int64_t{current_iteration} - std::int64_t{keep};
  out.messages.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& iteration = iterations[i];
    // With current_iteration 10 and keep 3 the threshold is 7, so iterations 1 to 6 are old and 7
    // onwards stay whole. A message without an iteration is always old, and a pinned 0 never is.
    const bool old = !iteration || (*iteration != 0 && std::int64_t{*iteration} < threshold);
    if (!old) {
      out.messages.push_back(messages[i]);
      continue;
    }
    Message copy{messages[i].role, {}};
    copy.content.reserve(messages[i].content.size());
    for (const auto& block : messages[i].content) {
      if (const auto* use = block.get_if<llm::ContentBlock::ToolUse>()) {
        if (use->input.is_object() && !use->input.as_object().empty()) {
          auto size = compact_size(use->input);
          // Reaching min_bytes is not enough. An input made up of many small members has nothing
          // to leave out, so collapse_input returns none and the block is copied below.
          if (size && *size >= min_bytes) {
            if (auto collapsed = collapse_input(use->input.as_object(), *size)) {
              json::value replaced(std::move(*collapsed));
              out.collapsed_chars += saving(*size, compact_size(replaced).value_or(*size));
              ++out.collapsed_blocks;
              copy.content.emplace_back(llm::ContentBlock::ToolUse{use->id, use->name, std::move(replaced)});
              continue;
            }
          }
        }
      } else if (const auto* result = block.get_if<llm::ContentBlock::ToolResult>()) {
        const std::uint64_t size = result->content.size();
        // Results marked as errors are kept in full whatever their size.
        if (size >= min_bytes && !result->is_error.value_or(false)) {
          auto name_it = names.find(result->tool_use_id);
          const std::string_view name = name_it == names.end() ? "unknown_tool" : name_it->second;
          auto policy = policies.find(std::string(name));
          // A policy of exactly 1 keeps the result whole; any other value, or no policy, allows
          // the collapse. A result whose call was not found is looked up as "unknown_tool".
          if (policy == policies.end() || policy->second != 1) {
            std::string placeholder;
            auto ref = ref_ids.find(result->tool_use_id);
            // The handle is repeated in the text because the body can be read again through it.
            // Without a string ref_id the general placeholder is used.
            if (name == "read_tool_result" && ref != ref_ids.end()) {
              placeholder = "[Body for ref_id=" + std::string(ref->second) +
                            " collapsed to save context (was " + std::to_string(size) +
                            " chars). It has NOT expired — Tool Result Handles stay valid for the whole "
                            "conversation. To re-read it, call `read_tool_result` with this ref_id again; do "
                            "not re-run the original tool.]";
            } else {
              placeholder = "[Result of `" + std::string(name) +
                            "` call collapsed to save context. Original size: " + std::to_string(size) +
                            " chars. Call the tool again if you need this data.]";
            }
            out.collapsed_chars += saving(size, placeholder.size());
            ++out.collapsed_blocks;
            // The tool_use_id is carried over so that the result still matches its call.
            copy.content.emplace_back(llm::ContentBlock::ToolResult{
                result->tool_use_id, std::move(placeholder), std::nullopt, std::nullopt});
            continue;
          }
        }
      }
      // Reached by every block that was not replaced above, including plain text and inputs or
      // results below the limit.
      copy.content.push_back(block);
    }
    out.messages.push_back(std::move(copy));
  }
  return out;
}

}  // namespace zarvo_backend::agent::history_view
