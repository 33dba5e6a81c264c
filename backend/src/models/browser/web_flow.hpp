#pragma once
// A web flow: the replayable record of a browsing task (an ordered list of steps), and the
// element targets its steps name elements by. Both read strictly from JSON (tags exact,
// integers unsigned, one failure fails the whole document) and write their members in a fixed
// order, leaving out the optional ones that are absent.
//
//   auto flow = platform::json::read<WebFlow>(stored);       // platform::json::ReadError
//   std::string text = platform::json::to_string(flow);      // {"version":1,"steps":[...]}

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_backend::models::web_flow {

// How a target's `name` is compared with an element's accessible name.
enum class NameMatch { Contains, Exact, Regex };

// Which of a target's matches is meant where one element is needed.
struct MatchIndex {
  enum class At { First, Last, Nth };
  At at = At::First;
  std::uint64_t i = 0;  // only for Nth, counting from 0
  bool operator==(const MatchIndex&) const = default;
};

// How a step finds an element: every combination of members is valid, none at all included.
struct ElementTarget {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> fallback_selector;
  NameMatch name_match = NameMatch::Contains;
  MatchIndex index;
  std::optional<std::string> within;
  bool operator==(const ElementTarget&) const = default;
};
ZARVO_JSON_RECORD(ElementTarget)

// What is read from a matched element.
struct ValueSource {
  struct Text {
    bool operator==(const Text&) const = default;
  };
  struct Attribute {
    std::string name;
    bool operator==(const Attribute&) const = default;
  };
  struct Clipboard {
    bool operator==(const Clipboard&) const = default;
  };
  std::variant<Text, Attribute, Clipboard> kind;
  bool operator==(const ValueSource&) const = default;
};
ZARVO_JSON_RECORD(ValueSource)

// One field of an extracted record.
struct FieldSelector {
  std::string field;
  ElementTarget target;
  ValueSource source;
  bool operator==(const FieldSelector&) const = default;
};
ZARVO_JSON_RECORD(FieldSelector)

// What a wait step waits for. Durations are milliseconds.
struct WaitCondition {
  struct NetworkIdle {
    bool operator==(const NetworkIdle&) const = default;
  };
  struct Element {
    ElementTarget target;
    bool operator==(const Element&) const = default;
  };
  struct Millis {
    std::uint64_t ms = 0;
    bool operator==(const Millis&) const = default;
  };
  struct CountAtLeast {
    ElementTarget target;
    std::uint64_t delta = 1;
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const CountAtLeast&) const = default;
  };
  struct Stable {
    ElementTarget target;
    std::uint64_t quiet_ms = 600;
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const Stable&) const = default;
  };
  struct ClipboardChanged {
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const ClipboardChanged&) const = default;
  };
  std::variant<NetworkIdle, Element, Millis, CountAtLeast, Stable, ClipboardChanged> kind;
  bool operator==(const WaitCondition&) const = default;
};
ZARVO_JSON_RECORD(WaitCondition)

// How a scroll step scrolls; `dy` is pixels.
struct ScrollMode {
  struct ToBottom {
    bool operator==(const ToBottom&) const = default;
  };
  struct IntoView {
    bool operator==(const IntoView&) const = default;
  };
  struct By {
    double dy = 0;
    bool operator==(const By&) const = default;
  };
  std::variant<ToBottom, IntoView, By> kind;
  bool operator==(const ScrollMode&) const = default;
};
ZARVO_JSON_RECORD(ScrollMode)

struct WebFlowStep {
  struct Navigate {
    std::string url;
    bool operator==(const Navigate&) const = default;
  };
  struct Click {
    ElementTarget target;
    bool operator==(const Click&) const = default;
  };
  struct Type {
    ElementTarget target;
    std::string text;
    bool operator==(const Type&) const = default;
  };
  struct Wait {
    WaitCondition until;
    bool operator==(const Wait&) const = default;
  };
  struct Scroll {
    std::optional<ElementTarget> target;
    ScrollMode mode;
    bool operator==(const Scroll&) const = default;
  };
  struct ExtractBind {
    ElementTarget target;
    std::string bind;
    ValueSource attribute;
    bool operator==(const ExtractBind&) const = default;
  };
  struct ExtractRecords {
    ElementTarget container;
    std::vector<FieldSelector> fields;
    bool operator==(const ExtractRecords&) const = default;
  };
  std::variant<Navigate, Click, Type, Wait, Scroll, ExtractBind, ExtractRecords> kind;
  bool operator==(const WebFlowStep&) const = default;
};
ZARVO_JSON_RECORD(WebFlowStep)

// The document: `version` is 1 in every document the system produces.
struct WebFlow {
  std::vector<WebFlowStep> steps;
  std::int32_t version = 1;
  bool operator==(const WebFlow&) const = default;
};
ZARVO_JSON_RECORD(WebFlow)

// The tags, in kind order.
std::string_view action_of(const WebFlowStep& step);

}  // namespace zarvo_backend::models::web_flow
