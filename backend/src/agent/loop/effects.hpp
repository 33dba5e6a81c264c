#pragma once
// What a tool declares it touches: paths, entity types, outside hosts and channels,
// commands, operating-system and internal state. Declarations are fixed data of each tool
// (constants), published by the tool catalogue with the risk tier they imply; nothing here
// enforces them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

namespace zarvo_backend::agent::effects {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch, Head, Options };
enum class Channel : std::uint8_t { Email, LinkedIn, Telegram, Reddit, HttpPost };
enum class OSStateKind : std::uint8_t { Process, Cron, Env, Other };
enum class InternalSurface : std::uint8_t {
  EmbeddedDocs,
  ProtocolLibrary,
  SkillLibrary,
  ToolPresetLibrary,
  PersonaLibrary,
  TemplateLibrary,
  WorkflowLibrary,
  ProtocolSession,
  RagIndex,
  SpatialIndex,
  FilesystemChangeQueue,
};
// Declaration order; the severity order differs (see severity()).
enum class Tier : std::uint8_t {
  Read,
  BoundedRead,
  ReversibleMutation,
  IrreversibleSideEffect,
  DisallowedByDefault,
  CommandExecution,
};

// "GET", "email", "linked_in", "process", "embedded_docs", "bounded_read", …
std::string_view name(HttpMethod v);
std::string_view name(Channel v);
std::string_view name(OSStateKind v);
std::string_view name(InternalSurface v);
std::string_view name(Tier v);
// Rank from lowest to highest: read, bounded_read, reversible_mutation,
// irreversible_side_effect, command_execution, disallowed_by_default.
int severity(Tier tier);

// Where the object of an effect comes from. "literal" fixes it in the declaration,
// "from_input" names it by a JSON Pointer into the call's arguments; the other kinds say
// "anything within" a list the caller holds (or "any": no restriction).
struct PathGlobSchema {
  enum class Kind : std::uint8_t { Literal, FromInput, InReadAllowlist, InWriteAllowlist };
  Kind kind = Kind::Literal;
  std::string_view text;  // the value or the pointer; empty for the other kinds
};
struct TypeRefSchema {
  enum class Kind : std::uint8_t { Literal, FromInput, InScope };
  Kind kind = Kind::Literal;
  std::string_view text;
};
struct HttpMethodSchema {
  enum class Kind : std::uint8_t { Literal, FromInput, Any };
  Kind kind = Kind::Literal;
  HttpMethod method = HttpMethod::Get;  // of a literal
  std::string_view pointer;             // of from_input
};
struct DomainConstraintSchema {
  enum class Kind : std::uint8_t { Literal, FromInput, InSsrfAllowlist };
  Kind kind = Kind::Literal;
  std::string_view text;
};
struct RecipientConstraintSchema {
  enum class Kind : std::uint8_t { Literal, FromInput, Any };
  Kind kind = Kind::Literal;
  std::string_view text;
};

// One declared effect, a tagged union written with the tag member "effect".
struct EffectSchema {
  struct ReadPath {
    PathGlobSchema glob;
  };
  struct WritePath {
    PathGlobSchema glob;
  };
  struct ReadEntityType {
    TypeRefSchema name;
  };
  struct WriteEntityType {
    TypeRefSchema name;
  };
  struct SchemaModify {
    TypeRefSchema name;
  };
  struct OutboundHttp {
    HttpMethodSchema method;
    DomainConstraintSchema domain;
  };
  struct ExternalAction {
    Channel channel = Channel::Email;
    RecipientConstraintSchema recipient;
  };
  struct OSState {
    OSStateKind kind = OSStateKind::Process;
  };
  struct ExecuteCommand {
    PathGlobSchema working_dir;
  };
  struct ReadInternalState {
    InternalSurface surface = InternalSurface::EmbeddedDocs;
  };
  struct WriteInternalState {
    InternalSurface surface = InternalSurface::EmbeddedDocs;
  };
  using Variant =
      std::variant<ReadPath, WritePath, ReadEntityType, WriteEntityType, SchemaModify, OutboundHttp,
                   ExternalAction, OSState, ExecuteCommand, ReadInternalState, WriteInternalState>;
  Variant value;

  // "read_path", …, "o_s_state", …, "write_internal_state".
  std::string_view tag() const;
  // The tier this one effect implies.
  Tier tier() const;
  // {"effect": tag, then the variant's members}; schema members {"kind", then "value" or
  // "pointer"}; members in declaration order.
  boost::json::value to_json() const;
};

// The most severe tier of the effects, taking a later one only when strictly more severe;
// read without effects.
Tier tier_of(std::span<const EffectSchema> effects);
// The effects as a JSON array in their order.
boost::json::value effects_to_json(std::span<const EffectSchema> effects);

}  // namespace zarvo_backend::agent::effects
