/*
 * Converts conversation data to and from JSON, above all the variants that carry their tag in a
 * "type" member. Reading turns the tag into an enumeration value, uses its number as the variant
 * index, and reads the remaining fields as the record of that alternative. Writing goes the other
 * way, from the variant's index to the tag and then the fields. Both directions rest on each tag
 * enumeration listing its values in the order of the matching std::variant. The macros describe
 * the fields of each alternative and say which may be missing or are left out when absent.
 */
#include "llm_core/types.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/json_record.hpp"

namespace zarvo_llm_core::types {

namespace json = platform::json;
namespace bj = boost::json;

// Tags of the tagged variants, in variant order; read through the enumeration codec so that
// an unknown tag is refused with the list of tags.
enum class BlockTag { Text, Thinking, ToolUse, ToolResult, Image, FileUri };
// The position is the link to ContentBlock::Variant: ToolResult is value 3 here and alternative 3
// there. A new block kind needs the same place in both lists and in this description.
BOOST_DESCRIBE_ENUM(BlockTag, Text, Thinking, ToolUse, ToolResult, Image, FileUri)
ZARVO_JSON_ENUM(BlockTag)
ZARVO_JSON_ENUM_IMPL(BlockTag)

enum class EventTag {
  TextDelta,
  ThinkingDelta,
  ToolUseStart,
  ToolUseInputDelta,
  ToolUseComplete,
  Usage,
  Stop,
  Done
};
// StreamEvent::Usage is alternative 5 and so is EventTag::Usage. Reordering one list alone would
// still compile, but events would be written and read under the wrong tag.
BOOST_DESCRIBE_ENUM(EventTag, TextDelta, ThinkingDelta, ToolUseStart, ToolUseInputDelta, ToolUseComplete,
                    Usage, Stop, Done)
ZARVO_JSON_ENUM(EventTag)
ZARVO_JSON_ENUM_IMPL(EventTag)

enum class ChunkTag { Text, Usage };
BOOST_DESCRIBE_ENUM(ChunkTag, Text, Usage)
ZARVO_JSON_ENUM(ChunkTag)
ZARVO_JSON_ENUM_IMPL(ChunkTag)

// The "type" member alone, so that the record reader finds it anywhere and refuses it twice.
struct TypeMember {
  // Kept as a plain JSON value, so that a tag that is not a string gets as far as tag_of, which
  // reports it as a bad variant identifier.
  bj::value type;
};
BOOST_DESCRIBE_STRUCT(TypeMember, (), (type))
ZARVO_JSON_RECORD(TypeMember)
ZARVO_JSON_RECORD_IMPL(TypeMember)

ZARVO_JSON_ENUM_IMPL(Role)
ZARVO_JSON_ENUM_IMPL(StopReason)
ZARVO_JSON_RECORD_IMPL(ImageSource)
ZARVO_JSON_RECORD_IMPL(Message)
ZARVO_JSON_RECORD_IMPL(ToolDefinition)
ZARVO_JSON_RECORD_IMPL(CompletionRequest, .skip_if_none = {"reasoning_effort", "cache_checkpoint_index",
                                                           "within_turn_cache_index"})

// The fields of each variant as a record of its own; the record's name is what the
// reader's messages call the variant ("struct variant ContentBlock::ToolResult with 4 elements").
BOOST_DESCRIBE_STRUCT(ContentBlock::Text, (), (text))
BOOST_DESCRIBE_STRUCT(ContentBlock::Thinking, (), (text, signature))
BOOST_DESCRIBE_STRUCT(ContentBlock::ToolUse, (), (id, name, input))
BOOST_DESCRIBE_STRUCT(ContentBlock::ToolResult, (), (tool_use_id, content, is_error, recovery))
BOOST_DESCRIBE_STRUCT(ContentBlock::Image, (), (source))
BOOST_DESCRIBE_STRUCT(ContentBlock::FileUri, (), (uri, mime_type))
ZARVO_JSON_RECORD(ContentBlock::Text)
ZARVO_JSON_RECORD(ContentBlock::Thinking)
ZARVO_JSON_RECORD(ContentBlock::ToolUse)
ZARVO_JSON_RECORD(ContentBlock::ToolResult)
ZARVO_JSON_RECORD(ContentBlock::Image)
ZARVO_JSON_RECORD(ContentBlock::FileUri)
ZARVO_JSON_RECORD_IMPL(ContentBlock::Text, .name = "variant ContentBlock::Text")
ZARVO_JSON_RECORD_IMPL(ContentBlock::Thinking, .defaults = {"signature"}, .skip_if_none = {"signature"},
                       .name = "variant ContentBlock::Thinking")
ZARVO_JSON_RECORD_IMPL(ContentBlock::ToolUse, .name = "variant ContentBlock::ToolUse")
ZARVO_JSON_RECORD_IMPL(ContentBlock::ToolResult, .defaults = {"recovery"},
                       .skip_if_none = {"is_error", "recovery"}, .name = "variant ContentBlock::ToolResult")
ZARVO_JSON_RECORD_IMPL(ContentBlock::Image, .name = "variant ContentBlock::Image")
ZARVO_JSON_RECORD_IMPL(ContentBlock::FileUri, .name = "variant ContentBlock::FileUri")

BOOST_DESCRIBE_STRUCT(StreamEvent::TextDelta, (), (text))
BOOST_DESCRIBE_STRUCT(StreamEvent::ThinkingDelta, (), (text, signature))
BOOST_DESCRIBE_STRUCT(StreamEvent::ToolUseStart, (), (id, name))
BOOST_DESCRIBE_STRUCT(StreamEvent::ToolUseInputDelta, (), (json))
BOOST_DESCRIBE_STRUCT(StreamEvent::ToolUseComplete, (), (id, name, input))
BOOST_DESCRIBE_STRUCT(StreamEvent::Usage, (),
                      (input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens))
BOOST_DESCRIBE_STRUCT(StreamEvent::Stop, (), (reason))
BOOST_DESCRIBE_STRUCT(StreamEvent::Done, (), ())
ZARVO_JSON_RECORD(StreamEvent::TextDelta)
ZARVO_JSON_RECORD(StreamEvent::ThinkingDelta)
ZARVO_JSON_RECORD(StreamEvent::ToolUseStart)
ZARVO_JSON_RECORD(StreamEvent::ToolUseInputDelta)
ZARVO_JSON_RECORD(StreamEvent::ToolUseComplete)
ZARVO_JSON_RECORD(StreamEvent::Usage)
ZARVO_JSON_RECORD(StreamEvent::Stop)
ZARVO_JSON_RECORD(StreamEvent::Done)
ZARVO_JSON_RECORD_IMPL(StreamEvent::TextDelta, .name = "variant StreamEvent::TextDelta")
ZARVO_JSON_RECORD_IMPL(StreamEvent::ThinkingDelta, .skip_if_none = {"signature"},
                       .name = "variant StreamEvent::ThinkingDelta")
ZARVO_JSON_RECORD_IMPL(StreamEvent::ToolUseStart, .name = "variant StreamEvent::ToolUseStart")
ZARVO_JSON_RECORD_IMPL(StreamEvent::ToolUseInputDelta, .name = "variant StreamEvent::ToolUseInputDelta")
ZARVO_JSON_RECORD_IMPL(StreamEvent::ToolUseComplete, .name = "variant StreamEvent::ToolUseComplete")
ZARVO_JSON_RECORD_IMPL(StreamEvent::Usage,
                       .defaults = {"cache_creation_input_tokens", "cache_read_input_tokens"},
                       .name = "variant StreamEvent::Usage")
ZARVO_JSON_RECORD_IMPL(StreamEvent::Stop, .name = "variant StreamEvent::Stop")
ZARVO_JSON_RECORD_IMPL(StreamEvent::Done, .name = "variant StreamEvent::Done")

BOOST_DESCRIBE_STRUCT(LlmChunk::Text, (), (content))
BOOST_DESCRIBE_STRUCT(LlmChunk::Usage, (), (input_tokens, output_tokens))
ZARVO_JSON_RECORD(LlmChunk::Text)
ZARVO_JSON_RECORD(LlmChunk::Usage)
ZARVO_JSON_RECORD_IMPL(LlmChunk::Text, .name = "variant LlmChunk::Text")
ZARVO_JSON_RECORD_IMPL(LlmChunk::Usage, .name = "variant LlmChunk::Usage")

namespace {

// Reads the variant whose tag is `Tag`'s value `index` from `fields` (the object, or the
// array of the fields after the tag).
template <class Variant, std::size_t I = 0>
Variant read_alternative(std::size_t index, const bj::value& fields, json::Context& c) {
  // Turns the runtime index into a compile-time type by trying the alternatives in turn: for index
  // 2 of a ContentBlock, I = 0 and I = 1 pass it on and I = 2 reads a ToolUse. The last
  // alternative is taken without a test, so the index must be in range; it is, as it comes from a
  // tag the enumeration codec accepted.
  if constexpr (I + 1 < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(index, fields, c);
  }
  return Variant(std::in_place_index<I>, json::read<std::variant_alternative_t<I, Variant>>(fields, c));
}

// The reader of an internally tagged variant: "type" chooses the variant, anywhere among
// the members; with `positional`, an array [tag, field…] is read by position.
template <class Variant, class Tag>
Variant read_tagged(const bj::value& v, json::Context& c, std::string_view name, bool positional) {
  // `at` is the tag's place for error messages: the key "type" in an object, position 0 in an
  // array.
  auto tag_of = [&](const bj::value& tag, auto at) {
    if (!tag.is_string()) {
      json::push_key(c, "type");
      json::detail::PopGuard guard{c};
      json::fail_invalid_type(c, tag, "variant identifier");
    }
    return static_cast<std::size_t>(json::read_at<Tag>(c, tag, at));
  };
  if (v.is_object()) {
    // The object is read twice, first for its tag alone and then, whole, for the fields of the
    // chosen alternative. This relies on the record reader passing over members that the record
    // does not name.
    auto member = json::read<TypeMember>(v, c);
    std::size_t index = tag_of(member.type, std::string_view("type"));
    return read_alternative<Variant>(index, v, c);
  }
  // ["text", "hi"] gives tag index 0 and the remaining array ["hi"], which is read by position as
  // Text with text "hi".
  if (positional && v.is_array()) {
    const auto& arr = v.get_array();
    // Must come before arr[0] and arr.begin() + 1, which both need at least one element.
    if (arr.empty()) json::fail(c, "invalid length 0, expected internally tagged enum " + std::string(name));
    std::size_t index = tag_of(arr[0], std::size_t{0});
    // The tag is cut off so that the first field stands at position 0, where the record reader
    // expects it.
    bj::array rest(arr.begin() + 1, arr.end());
    return read_alternative<Variant>(index, bj::value(std::move(rest)), c);
  }
  // Reached by null, numbers and strings, and by arrays too when `positional` is false.
  json::fail_invalid_type(c, v, "internally tagged enum " + std::string(name));
}

// Tag comes first in the template list because callers name it, while Variant is deduced from the
// argument.
template <class Tag, class Variant>
bj::value write_tagged(const Variant& value) {
  bj::object out;
  // Room for the tag and four fields, the most that an alternative has now (ToolResult and
  // StreamEvent::Usage).
  out.reserve(5);
  // Added before the fields, so that "type" is the first member of the text. As emplace keeps an
  // existing member, a field that was itself named "type" would be lost below; no alternative has
  // one.
  out.emplace("type", json::enum_tag(static_cast<Tag>(value.index())));
  std::visit(
      [&](const auto& alternative) {
        // Optional members listed under skip_if_none are already left out here when absent. Done
        // has no fields, so its object holds the tag alone.
        auto fields = json::write_ordered(alternative);
        for (auto& kv : fields.get_object()) out.emplace(kv.key(), std::move(kv.value()));
      },
      value);
  return out;
}

// Blocks are the one kind also accepted in array form; events and chunks must be objects.
ContentBlock read_block(const bj::value& v, json::Context& c) {
  return ContentBlock(read_tagged<ContentBlock::Variant, BlockTag>(v, c, "ContentBlock", true));
}
bj::value write_block(const ContentBlock& block) {
  return write_tagged<BlockTag>(block.value);
}

StreamEvent read_event(const bj::value& v, json::Context& c) {
  return StreamEvent(read_tagged<StreamEvent::Variant, EventTag>(v, c, "StreamEvent", false));
}
bj::value write_event(const StreamEvent& event) {
  return write_tagged<EventTag>(event.value);
}

LlmChunk read_chunk(const bj::value& v, json::Context& c) {
  return LlmChunk(read_tagged<LlmChunk::Variant, ChunkTag>(v, c, "LlmChunk", false));
}
bj::value write_chunk(const LlmChunk& chunk) {
  return write_tagged<ChunkTag>(chunk.value);
}

}  // namespace

// Ties the types declared in the header to the functions above, so that blocks inside a Message's
// content are read and written by them as well.
ZARVO_JSON_CUSTOM_IMPL(ContentBlock, read_block, write_block)
ZARVO_JSON_CUSTOM_IMPL(StreamEvent, read_event, write_event)
ZARVO_JSON_CUSTOM_IMPL(LlmChunk, read_chunk, write_chunk)

std::string_view role_text(Role role) {
  return json::enum_tag(role);
}

// Makes the same cast as write_tagged, so the result equals the "type" that the block is written
// with.
std::string_view ContentBlock::tag() const {
  return json::enum_tag(static_cast<BlockTag>(value.index()));
}

Message Message::user(std::string_view text) {
  Message m;
  m.role = Role::User;
  // The text is copied into the block, so the caller's view need not outlive the call.
  m.content.emplace_back(ContentBlock::Text{std::string(text)});
  return m;
}

std::string_view stop_reason_name(StopReason reason) {
  // Indexed by the enumeration's value, so the names must follow the order of StopReason and a new
  // reason needs an entry here: MaxTokens is 2 and gives "MaxTokens", not the JSON text
  // "max_tokens".
  static constexpr std::array<std::string_view, 5> kNames = {"EndTurn", "ToolUse", "MaxTokens", "Error",
                                                             "Timeout"};
  return kNames[static_cast<std::size_t>(reason)];
}

}  // namespace zarvo_llm_core::types
