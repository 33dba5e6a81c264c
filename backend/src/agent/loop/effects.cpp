/*
 * Turns declared tool effects into JSON and into a risk tier. An effect is a variant, and three
 * things are derived from its active alternative: its tag, its tier and its JSON members. Text
 * forms come from tables indexed by enum value or variant index, so table order has to follow
 * declaration order in the header. effects_to_json writes a list of effects through
 * EffectSchema::to_json, and tier_of folds their tiers into one by comparing severity ranks.
 * Nothing here keeps state, and the returned names are views of constant tables.
 */
#include "agent/loop/effects.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zarvo_backend::agent::effects {

namespace json = boost::json;

namespace {

// The enumerator's numeric value is the index, so a table whose order drifts from its enum returns
// the wrong name without any error. at() checks the range: an enumerator added past the table's
// end throws std::out_of_range when it is looked up.
template <std::size_t N, class E>
std::string_view from_table(const std::array<std::string_view, N>& table, E v) {
  return table.at(static_cast<std::size_t>(v));
}

constexpr std::array<std::string_view, 7> kMethods = {"GET",   "POST", "PUT",    "DELETE",
                                                      "PATCH", "HEAD", "OPTIONS"};
constexpr std::array<std::string_view, 5> kChannels = {"email", "linked_in", "telegram", "reddit",
                                                       "http_post"};
constexpr std::array<std::string_view, 4> kOsKinds = {"process", "cron", "env", "other"};
constexpr std::array<std::string_view, 11> kSurfaces = {
    "embedded_docs",   "protocol_library", "skill_library",          "tool_preset_library",
    "persona_library", "template_library", "workflow_library",       "protocol_session",
    "rag_index",       "spatial_index",    "filesystem_change_queue"};
// Indexed by Tier's declaration order like the other name tables, not by severity; the ranks are
// kept apart in kSeverity.
constexpr std::array<std::string_view, 6> kTiers = {"read",
                                                    "bounded_read",
                                                    "reversible_mutation",
                                                    "irreversible_side_effect",
                                                    "disallowed_by_default",
                                                    "command_execution"};
// Severity rank by declaration position: command_execution ranks below disallowed_by_default.
constexpr std::array<int, 6> kSeverity = {0, 1, 2, 3, 5, 4};
// Indexed by the position of the alternative in EffectSchema::Variant: OutboundHttp is the sixth
// alternative, index 5, and yields "outbound_http". Reordering the variant means reordering this
// table with it.
constexpr std::array<std::string_view, 11> kTags = {
    "read_path",       "write_path",          "read_entity_type",    "write_entity_type",
    "schema_modify",   "outbound_http",       "external_action",     "o_s_state",
    "execute_command", "read_internal_state", "write_internal_state"};

// {"kind": kind, then "value" or "pointer" when the kind carries one}.
json::object schema(std::string_view kind, std::string_view member = {}, std::string_view text = {}) {
  json::object o;
  o["kind"] = kind;
  // The test is on the member name, not the text: a literal with empty text still writes "value":
  // "", while kinds such as "any" pass no name and get "kind" alone.
  if (!member.empty()) o[member] = text;
  return o;
}

// One overload per schema type lets add_members write to_json(e.glob) or to_json(e.domain) alike.
// The switches have no default case; the empty object after them is reached only by a kind outside
// the enumerators.
json::object to_json(const PathGlobSchema& s) {
  switch (s.kind) {
    case PathGlobSchema::Kind::Literal:
      return schema("literal", "value", s.text);
    case PathGlobSchema::Kind::FromInput:
      return schema("from_input", "pointer", s.text);
    case PathGlobSchema::Kind::InReadAllowlist:
      return schema("in_read_allowlist");
    case PathGlobSchema::Kind::InWriteAllowlist:
      return schema("in_write_allowlist");
  }
  return {};
}

json::object to_json(const TypeRefSchema& s) {
  switch (s.kind) {
    case TypeRefSchema::Kind::Literal:
      return schema("literal", "value", s.text);
    case TypeRefSchema::Kind::FromInput:
      return schema("from_input", "pointer", s.text);
    case TypeRefSchema::Kind::InScope:
      return schema("in_scope");
  }
  return {};
}

// Unlike the schemas with a single text, this one holds an enum for a literal and a separate
// pointer for an input, so the kind decides which of the two fields is read.
json::object to_json(const HttpMethodSchema& s) {
  switch (s.kind) {
    case HttpMethodSchema::Kind::Literal:
      return schema("literal", "value", name(s.method));
    case HttpMethodSchema::Kind::FromInput:
      return schema("from_input", "pointer", s.pointer);
    case HttpMethodSchema::Kind::Any:
      return schema("any");
  }
  return {};
}

json::object to_json(const DomainConstraintSchema& s) {
  switch (s.kind) {
    case DomainConstraintSchema::Kind::Literal:
      return schema("literal", "value", s.text);
    case DomainConstraintSchema::Kind::FromInput:
      return schema("from_input", "pointer", s.text);
    case DomainConstraintSchema::Kind::InSsrfAllowlist:
      return schema("in_ssrf_allowlist");
  }
  return {};
}

json::object to_json(const RecipientConstraintSchema& s) {
  switch (s.kind) {
    case RecipientConstraintSchema::Kind::Literal:
      return schema("literal", "value", s.text);
    case RecipientConstraintSchema::Kind::FromInput:
      return schema("from_input", "pointer", s.text);
    case RecipientConstraintSchema::Kind::Any:
      return schema("any");
  }
  return {};
}

// The variant's members after the tag, in declaration order.
void add_members(json::object& o, const EffectSchema::Variant& v) {
  using E = EffectSchema;
  // The alternative's type is resolved at compile time, because the alternatives have different
  // fields. The last branch serves the two internal-state effects; a new alternative that has no
  // surface field and no branch of its own does not compile here.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::ReadPath> || std::is_same_v<T, E::WritePath>) {
          o["glob"] = to_json(e.glob);
        } else if constexpr (std::is_same_v<T, E::ReadEntityType> || std::is_same_v<T, E::WriteEntityType> ||
                             std::is_same_v<T, E::SchemaModify>) {
          o["name"] = to_json(e.name);
        } else if constexpr (std::is_same_v<T, E::OutboundHttp>) {
          o["method"] = to_json(e.method);
          o["domain"] = to_json(e.domain);
        } else if constexpr (std::is_same_v<T, E::ExternalAction>) {
          o["channel"] = name(e.channel);
          o["recipient"] = to_json(e.recipient);
        } else if constexpr (std::is_same_v<T, E::OSState>) {
          // This "kind" is a plain string at the effect's top level, such as "process", whereas
          // the "kind" written by schema() sits inside a nested object.
          o["kind"] = name(e.kind);
        } else if constexpr (std::is_same_v<T, E::ExecuteCommand>) {
          o["working_dir"] = to_json(e.working_dir);
        } else {
          o["surface"] = name(e.surface);
        }
      },
      v);
}

}  // namespace

std::string_view name(HttpMethod v) {
  return from_table(kMethods, v);
}
std::string_view name(Channel v) {
  return from_table(kChannels, v);
}
std::string_view name(OSStateKind v) {
  return from_table(kOsKinds, v);
}
std::string_view name(InternalSurface v) {
  return from_table(kSurfaces, v);
}
std::string_view name(Tier v) {
  return from_table(kTiers, v);
}
// Use this rank, never the enum value, to compare tiers: CommandExecution has value 5 but rank 4,
// DisallowedByDefault value 4 but rank 5.
int severity(Tier tier) {
  return kSeverity.at(static_cast<std::size_t>(tier));
}

std::string_view EffectSchema::tag() const {
  return kTags.at(value.index());
}

// Outbound HTTP is decided first because its tier depends on field values, while for the other
// alternatives the type alone is enough.
Tier EffectSchema::tier() const {
  if (const auto* http = std::get_if<OutboundHttp>(&value)) {
    const bool plain_get =
        http->method.kind == HttpMethodSchema::Kind::Literal && http->method.method == HttpMethod::Get;
    // A bounded read needs a method fixed to GET in the declaration. With from_input or any, the
    // method field may still hold its default Get, so the kind has to be checked too. A literal
    // POST or HEAD, or a method taken from the input, gives IrreversibleSideEffect.
    return plain_get ? Tier::BoundedRead : Tier::IrreversibleSideEffect;
  }
  // An alternative without a branch of its own ends up in the final else and counts as a
  // reversible mutation, so a new effect type needs its tier decided here.
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ReadPath> || std::is_same_v<T, ReadEntityType> ||
                      std::is_same_v<T, ReadInternalState>) {
          return Tier::Read;
        } else if constexpr (std::is_same_v<T, ExternalAction>) {
          return Tier::IrreversibleSideEffect;
        } else if constexpr (std::is_same_v<T, ExecuteCommand>) {
          return Tier::CommandExecution;
        } else if constexpr (std::is_same_v<T, OSState>) {
          return Tier::DisallowedByDefault;
        } else {
          // Writes of paths, rows, schemas and internal state; outbound HTTP is handled above.
          return Tier::ReversibleMutation;
        }
      },
      value);
}

json::value EffectSchema::to_json() const {
  json::object o;
  // Written before the members so that the tag comes first in the object, which keeps insertion
  // order.
  o["effect"] = tag();
  add_members(o, value);
  return o;
}

Tier tier_of(std::span<const EffectSchema> effects) {
  Tier current = Tier::Read;
  for (const auto& e : effects) {
    Tier t = e.tier();
    // Starting from the lowest rank, a bounded read (1) followed by a path write (2) and a command
    // (4) ends at CommandExecution; an OS-state effect (5) anywhere in the list outranks them.
    if (severity(t) > severity(current)) current = t;
  }
  return current;
}

json::value effects_to_json(std::span<const EffectSchema> effects) {
  json::array a;
  for (const auto& e : effects) a.push_back(e.to_json());
  return a;
}

}  // namespace zarvo_backend::agent::effects
