#include "models/browser/web_flow.hpp"

#include <array>
#include <boost/json.hpp>

#include "platform/json_record.hpp"

namespace zarvo_backend::models::web_flow {

namespace {

namespace bj = boost::json;
namespace json = platform::json;

template <std::size_t N>
std::string listed_tags(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += i + 1 == N ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

template <std::size_t N>
std::size_t tag_index(json::Context& c, std::string_view tag, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == tag) return i;
  json::fail(c, "unknown variant `" + std::string(tag) + "`, expected one of " + listed_tags(names));
}

const bj::object& object_of(json::Context& c, const bj::value& v, std::string_view expected) {
  if (!v.is_object()) json::fail_invalid_type(c, v, expected);
  return v.get_object();
}

// A member that may be absent; a key the text gave twice is refused.
const bj::value* optional_member(json::Context& c, const bj::object& o, std::string_view key) {
  if (json::is_duplicate(c, key)) json::fail(c, "duplicate field `" + std::string(key) + "`");
  return o.if_contains(key);
}

const bj::value& required_member(json::Context& c, const bj::object& o, std::string_view key) {
  const auto* v = optional_member(c, o, key);
  if (!v) json::fail(c, "missing field `" + std::string(key) + "`");
  return *v;
}

template <class T>
T required(json::Context& c, const bj::object& o, std::string_view key) {
  return json::read_at<T>(c, required_member(c, o, key), key);
}

// An absent member keeps `fallback`; null is read as T reads it.
template <class T>
T defaulted(json::Context& c, const bj::object& o, std::string_view key, T fallback) {
  const auto* v = optional_member(c, o, key);
  return v ? json::read_at<T>(c, *v, key) : fallback;
}

// Absent and null are none.
template <class T>
std::optional<T> optional_value(json::Context& c, const bj::object& o, std::string_view key) {
  const auto* v = optional_member(c, o, key);
  if (!v || v->is_null()) return std::nullopt;
  return json::read_at<T>(c, *v, key);
}

template <std::size_t N>
std::size_t read_tag(json::Context& c, const bj::object& o, std::string_view key,
                     const std::array<std::string_view, N>& names) {
  const auto& v = required_member(c, o, key);
  json::push_key(c, key);
  json::detail::PopGuard guard{c};
  if (!v.is_string()) json::fail_invalid_type(c, v, "variant identifier");
  return tag_index(c, v.get_string(), names);
}

constexpr std::array<std::string_view, 3> kNameMatches = {"contains", "exact", "regex"};
constexpr std::array<std::string_view, 3> kIndexTags = {"first", "last", "nth"};
constexpr std::array<std::string_view, 3> kSourceTags = {"text", "attribute", "clipboard"};
constexpr std::array<std::string_view, 6> kWaitTags = {"network_idle",   "element", "millis",
                                                       "count_at_least", "stable",  "clipboard_changed"};
constexpr std::array<std::string_view, 3> kScrollTags = {"to_bottom", "into_view", "by"};
constexpr std::array<std::string_view, 7> kActionTags = {"navigate", "click",        "type",           "wait",
                                                         "scroll",   "extract_bind", "extract_records"};

MatchIndex read_index(json::Context& c, const bj::value& v) {
  const auto& o = object_of(c, v, "internally tagged enum MatchIndex");
  MatchIndex out;
  out.at = static_cast<MatchIndex::At>(read_tag(c, o, "at", kIndexTags));
  if (out.at == MatchIndex::At::Nth) out.i = required<std::uint64_t>(c, o, "i");
  return out;
}

ElementTarget read_target(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "struct ElementTarget");
  ElementTarget out;
  out.role = optional_value<std::string>(c, o, "role");
  out.name = optional_value<std::string>(c, o, "name");
  out.fallback_selector = optional_value<std::string>(c, o, "fallback_selector");
  if (const auto* m = optional_member(c, o, "name_match")) {
    json::push_key(c, "name_match");
    json::detail::PopGuard guard{c};
    if (!m->is_string()) json::fail_invalid_type(c, *m, "variant identifier");
    out.name_match = static_cast<NameMatch>(tag_index(c, m->get_string(), kNameMatches));
  }
  if (const auto* index = optional_member(c, o, "index")) {
    json::push_key(c, "index");
    json::detail::PopGuard guard{c};
    out.index = read_index(c, *index);
  }
  out.within = optional_value<std::string>(c, o, "within");
  return out;
}

bj::value write_target(const ElementTarget& t) {
  bj::object o;
  if (t.role) o["role"] = *t.role;
  if (t.name) o["name"] = *t.name;
  if (t.fallback_selector) o["fallback_selector"] = *t.fallback_selector;
  if (t.name_match != NameMatch::Contains)
    o["name_match"] = kNameMatches[static_cast<std::size_t>(t.name_match)];
  if (t.index.at != MatchIndex::At::First) {
    bj::object index{{"at", kIndexTags[static_cast<std::size_t>(t.index.at)]}};
    if (t.index.at == MatchIndex::At::Nth) index["i"] = t.index.i;
    o["index"] = std::move(index);
  }
  if (t.within) o["within"] = *t.within;
  return o;
}

ValueSource read_source(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "internally tagged enum ValueSource");
  switch (read_tag(c, o, "from", kSourceTags)) {
    case 0:
      return {ValueSource::Text{}};
    case 1:
      return {ValueSource::Attribute{required<std::string>(c, o, "name")}};
    default:
      return {ValueSource::Clipboard{}};
  }
}

bj::value write_source(const ValueSource& s) {
  bj::object o{{"from", kSourceTags[s.kind.index()]}};
  if (const auto* a = std::get_if<ValueSource::Attribute>(&s.kind)) o["name"] = a->name;
  return o;
}

FieldSelector read_field(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "struct FieldSelector");
  FieldSelector out;
  out.field = required<std::string>(c, o, "field");
  out.target = required<ElementTarget>(c, o, "target");
  out.source = defaulted<ValueSource>(c, o, "source", ValueSource{});
  return out;
}

bj::value write_field(const FieldSelector& f) {
  return bj::object{
      {"field", f.field}, {"target", write_target(f.target)}, {"source", write_source(f.source)}};
}

WaitCondition read_wait(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "internally tagged enum WaitCondition");
  using W = WaitCondition;
  switch (read_tag(c, o, "kind", kWaitTags)) {
    case 0:
      return {W::NetworkIdle{}};
    case 1:
      return {W::Element{required<ElementTarget>(c, o, "target")}};
    case 2:
      return {W::Millis{required<std::uint64_t>(c, o, "ms")}};
    case 3: {
      W::CountAtLeast w;
      w.target = required<ElementTarget>(c, o, "target");
      w.delta = defaulted<std::uint64_t>(c, o, "delta", 1);
      w.timeout_ms = optional_value<std::uint64_t>(c, o, "timeout_ms");
      return {w};
    }
    case 4: {
      W::Stable w;
      w.target = required<ElementTarget>(c, o, "target");
      w.quiet_ms = defaulted<std::uint64_t>(c, o, "quiet_ms", 600);
      w.timeout_ms = optional_value<std::uint64_t>(c, o, "timeout_ms");
      return {w};
    }
    default:
      return {W::ClipboardChanged{optional_value<std::uint64_t>(c, o, "timeout_ms")}};
  }
}

bj::value write_wait(const WaitCondition& w) {
  using W = WaitCondition;
  bj::object o{{"kind", kWaitTags[w.kind.index()]}};
  if (const auto* e = std::get_if<W::Element>(&w.kind)) {
    o["target"] = write_target(e->target);
  } else if (const auto* m = std::get_if<W::Millis>(&w.kind)) {
    o["ms"] = m->ms;
  } else if (const auto* n = std::get_if<W::CountAtLeast>(&w.kind)) {
    o["target"] = write_target(n->target);
    o["delta"] = n->delta;
    if (n->timeout_ms) o["timeout_ms"] = *n->timeout_ms;
  } else if (const auto* s = std::get_if<W::Stable>(&w.kind)) {
    o["target"] = write_target(s->target);
    o["quiet_ms"] = s->quiet_ms;
    if (s->timeout_ms) o["timeout_ms"] = *s->timeout_ms;
  } else if (const auto* cc = std::get_if<W::ClipboardChanged>(&w.kind)) {
    if (cc->timeout_ms) o["timeout_ms"] = *cc->timeout_ms;
  }
  return o;
}

ScrollMode read_scroll(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "internally tagged enum ScrollMode");
  switch (read_tag(c, o, "kind", kScrollTags)) {
    case 0:
      return {ScrollMode::ToBottom{}};
    case 1:
      return {ScrollMode::IntoView{}};
    default:
      return {ScrollMode::By{required<double>(c, o, "dy")}};
  }
}

bj::value write_scroll(const ScrollMode& m) {
  bj::object o{{"kind", kScrollTags[m.kind.index()]}};
  if (const auto* by = std::get_if<ScrollMode::By>(&m.kind)) o["dy"] = by->dy;
  return o;
}

WebFlowStep read_step(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "internally tagged enum WebFlowStep");
  using S = WebFlowStep;
  switch (read_tag(c, o, "action", kActionTags)) {
    case 0:
      return {S::Navigate{required<std::string>(c, o, "url")}};
    case 1:
      return {S::Click{required<ElementTarget>(c, o, "target")}};
    case 2: {
      S::Type t;
      t.target = required<ElementTarget>(c, o, "target");
      t.text = required<std::string>(c, o, "text");
      return {t};
    }
    case 3:
      return {S::Wait{required<WaitCondition>(c, o, "until")}};
    case 4: {
      S::Scroll s;
      s.target = optional_value<ElementTarget>(c, o, "target");
      s.mode = required<ScrollMode>(c, o, "mode");
      return {s};
    }
    case 5: {
      S::ExtractBind b;
      b.target = required<ElementTarget>(c, o, "target");
      b.bind = required<std::string>(c, o, "bind");
      b.attribute = defaulted<ValueSource>(c, o, "attribute", ValueSource{});
      return {b};
    }
    default: {
      S::ExtractRecords r;
      r.container = required<ElementTarget>(c, o, "container");
      r.fields = required<std::vector<FieldSelector>>(c, o, "fields");
      return {r};
    }
  }
}

bj::value write_step(const WebFlowStep& step) {
  using S = WebFlowStep;
  bj::object o{{"action", kActionTags[step.kind.index()]}};
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, S::Navigate>) {
          o["url"] = k.url;
        } else if constexpr (std::is_same_v<K, S::Click>) {
          o["target"] = write_target(k.target);
        } else if constexpr (std::is_same_v<K, S::Type>) {
          o["target"] = write_target(k.target);
          o["text"] = k.text;
        } else if constexpr (std::is_same_v<K, S::Wait>) {
          o["until"] = write_wait(k.until);
        } else if constexpr (std::is_same_v<K, S::Scroll>) {
          if (k.target) o["target"] = write_target(*k.target);
          o["mode"] = write_scroll(k.mode);
        } else if constexpr (std::is_same_v<K, S::ExtractBind>) {
          o["target"] = write_target(k.target);
          o["bind"] = k.bind;
          o["attribute"] = write_source(k.attribute);
        } else {
          o["container"] = write_target(k.container);
          bj::array fields;
          for (const auto& f : k.fields) fields.push_back(write_field(f));
          o["fields"] = std::move(fields);
        }
      },
      step.kind);
  return o;
}

WebFlow read_flow(const bj::value& v, json::Context& c) {
  const auto& o = object_of(c, v, "struct WebFlow");
  WebFlow out;
  out.version = defaulted<std::int32_t>(c, o, "version", 1);
  out.steps = required<std::vector<WebFlowStep>>(c, o, "steps");
  return out;
}

bj::value write_flow(const WebFlow& flow) {
  bj::array steps;
  for (const auto& s : flow.steps) steps.push_back(write_step(s));
  return bj::object{{"version", flow.version}, {"steps", std::move(steps)}};
}

}  // namespace

std::string_view action_of(const WebFlowStep& step) {
  return kActionTags[step.kind.index()];
}

ZARVO_JSON_CUSTOM_IMPL(ElementTarget, read_target, write_target)
ZARVO_JSON_CUSTOM_IMPL(ValueSource, read_source, write_source)
ZARVO_JSON_CUSTOM_IMPL(FieldSelector, read_field, write_field)
ZARVO_JSON_CUSTOM_IMPL(WaitCondition, read_wait, write_wait)
ZARVO_JSON_CUSTOM_IMPL(ScrollMode, read_scroll, write_scroll)
ZARVO_JSON_CUSTOM_IMPL(WebFlowStep, read_step, write_step)
ZARVO_JSON_CUSTOM_IMPL(WebFlow, read_flow, write_flow)

}  // namespace zarvo_backend::models::web_flow
