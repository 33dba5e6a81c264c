/*
 * Declares plain value types that carry protocols between the database, the server and its JSON
 * clients. Rows come in through the from_row readers, whose column lists stand beside them;
 * responses extend those rows, and session views nest prompts in steps and steps in sessions.
 * Requests carry the input for new or changed records and hold none of the ids and times that
 * storage assigns. Each record is followed by a Boost.Describe list of its members, which the
 * compiler does not compare with the struct, so a new member has to be added in both places.
 * Element types are declared before the records that hold them.
 */
#pragma once
// Protocols: typed question graphs a user owns, and their walks inside conversations. The
// stored rows, their JSON answers, the session views and the request records that the routes,
// the agent's tools and the outbox read.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
// A forward declaration is enough because the readers below only take a reference to Row; the
// source that defines them needs the full type.
class Row;
}

namespace zarvo_backend::models::protocol {

using platform::Uuid;
using platform::json::Timestamp;

// Each enumeration is a PostgreSQL enum type of the same labels, in the same order.
enum class ProtocolType { Workflow, Overlay, Quick };
// Boost.Describe cannot discover enumerators by itself, so they are repeated here. A label added
// to the enumeration but not to this list stays unknown to code that walks the description.
BOOST_DESCRIBE_ENUM(ProtocolType, Workflow, Overlay, Quick)
ZARVO_JSON_ENUM(ProtocolType)

enum class ProtocolStepKind { UserInput, InternalReasoning, ExpectedOutput, ForEach };
BOOST_DESCRIBE_ENUM(ProtocolStepKind, UserInput, InternalReasoning, ExpectedOutput, ForEach)
ZARVO_JSON_ENUM(ProtocolStepKind)

enum class ProtocolPromptType { FreeText, YesNo, List, Scale, ScoreMatrix };
BOOST_DESCRIBE_ENUM(ProtocolPromptType, FreeText, YesNo, List, Scale, ScoreMatrix)
ZARVO_JSON_ENUM(ProtocolPromptType)

enum class ProtocolSessionStatus { InProgress, Completed, Abandoned };
BOOST_DESCRIBE_ENUM(ProtocolSessionStatus, InProgress, Completed, Abandoned)
ZARVO_JSON_ENUM(ProtocolSessionStatus)

enum class ProtocolResponseSource { User, Llm, System };
BOOST_DESCRIBE_ENUM(ProtocolResponseSource, User, Llm, System)
ZARVO_JSON_ENUM(ProtocolResponseSource)

// Only in the session views; no database type.
enum class SessionStepStatus { NotStarted, InProgress, Completed };
BOOST_DESCRIBE_ENUM(SessionStepStatus, NotStarted, InProgress, Completed)
ZARVO_JSON_ENUM(SessionStepStatus)

// The label of a value, as stored and as written in JSON ("user_input").
std::string_view label(ProtocolType v);
std::string_view label(ProtocolStepKind v);
std::string_view label(ProtocolPromptType v);
std::string_view label(ProtocolSessionStatus v);
std::string_view label(ProtocolResponseSource v);

// A stored label read back from column `column`; a label the enumeration does not know is a
// decode error of the database client: "invalid value \"x\" for enum ProtocolType".
ProtocolType protocol_type_of(std::string_view text, std::string_view column = "protocol_type");
ProtocolStepKind step_kind_of(std::string_view text, std::string_view column = "step_kind");
ProtocolPromptType prompt_type_of(std::string_view text, std::string_view column = "prompt_type");
// The default column is plain "status", the alias used in kSessionColumns. It serves the error
// text, so a query that reads the label under another alias should pass that name.
ProtocolSessionStatus session_status_of(std::string_view text, std::string_view column = "status");
ProtocolResponseSource response_source_of(std::string_view text, std::string_view column = "response_source");

// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);
// A slot name as stored: trimmed, and none when nothing is left.
std::optional<std::string> normalize_slot(const std::optional<std::string>& name);

// A row of `protocols`.
struct Protocol {
  Uuid protocol_id;
  Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  ProtocolType protocol_type = ProtocolType::Workflow;
  std::optional<std::string> category;
  std::optional<Uuid> variant_of_protocol_id;
  Timestamp created_at;
  Timestamp updated_at;

  // Works on the columns that kProtocolColumns selects, where the enumeration is cast to text so
  // that it arrives as a label. A new stored member therefore touches the struct, its description,
  // the column list and this reader together.
  static Protocol from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(Protocol, (),
                      (protocol_id, user_id, name, description, protocol_type, category,
                       variant_of_protocol_id, created_at, updated_at))
ZARVO_JSON_RECORD(Protocol)

// The columns of Protocol::from_row, for SELECT lists.
inline constexpr const char* kProtocolColumns =
    "protocol_id, user_id, name, description, protocol_type::text AS protocol_type, category, "
    "variant_of_protocol_id, created_at, updated_at";

// A row of `protocol_steps`.
struct ProtocolStep {
  Uuid step_id;
  Uuid protocol_id;
  std::string step_name;
  std::optional<std::string> step_description;
  // Nothing in the record keeps positions distinct: two steps may both hold the default 0, and
  // then this value alone does not decide their order.
  std::int32_t sort_order = 0;
  bool is_optional = false;
  std::optional<std::string> output_entity_hint;
  // Stored as a step id, while a create request names the same link by position in
  // depends_on_step_index, because the steps of a request carry no ids. The position has to be
  // turned into an id before a row can hold it.
  std::optional<Uuid> depends_on_step_id;
  std::optional<Uuid> linked_protocol_id;
  // A slot name, not a prompt id, so renaming a prompt's slot_name does not change the text held
  // here.
  std::optional<std::string> iter_source_slot;
  ProtocolStepKind step_kind = ProtocolStepKind::UserInput;
  Timestamp created_at;

  static ProtocolStep from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ProtocolStep, (),
                      (step_id, protocol_id, step_name, step_description, sort_order, is_optional,
                       output_entity_hint, depends_on_step_id, linked_protocol_id, iter_source_slot,
                       step_kind, created_at))
ZARVO_JSON_RECORD(ProtocolStep)

inline constexpr const char* kStepColumns =
    "step_id, protocol_id, step_name, step_description, sort_order, is_optional, output_entity_hint, "
    "depends_on_step_id, linked_protocol_id, iter_source_slot, step_kind::text AS step_kind, created_at";

// A row of `protocol_prompts`.
struct ProtocolPrompt {
  Uuid prompt_id;
  Uuid step_id;
  std::string prompt_text;
  ProtocolPromptType prompt_type = ProtocolPromptType::FreeText;
  std::optional<std::string> rationale;
  std::int32_t sort_order = 0;
  bool is_optional = false;
  // Each bound is optional on its own, and the record ties neither to the other nor to
  // prompt_type. Code that uses a scale has to handle a single bound, or none.
  std::optional<std::int16_t> scale_min;
  std::optional<std::int16_t> scale_max;
  std::optional<std::string> slot_name;
  Timestamp created_at;

  static ProtocolPrompt from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ProtocolPrompt, (),
                      (prompt_id, step_id, prompt_text, prompt_type, rationale, sort_order, is_optional,
                       scale_min, scale_max, slot_name, created_at))
ZARVO_JSON_RECORD(ProtocolPrompt)

inline constexpr const char* kPromptColumns =
    "prompt_id, step_id, prompt_text, prompt_type::text AS prompt_type, rationale, sort_order, is_optional, "
    "scale_min, scale_max, slot_name, created_at";

// A row of `protocol_sessions`; no JSON form (clients see sessions as views).
struct ProtocolSession {
  Uuid session_id;
  Uuid protocol_id;
  std::optional<Uuid> path_id;
  Uuid user_id;
  // Optional, so a session can exist without pointing at a step; test it before use.
  std::optional<Uuid> current_step_id;
  ProtocolSessionStatus status = ProtocolSessionStatus::InProgress;
  std::optional<Uuid> agent_session_id;
  // The link runs from child to parent here. ProtocolSessionGraphView turns it round and nests the
  // children, so building a view means finding the sessions that name this one as parent.
  std::optional<Uuid> parent_session_id;
  // A default-constructed boost::json::value is null, not an empty object, so code that fills this
  // struct by hand must set an object where one is expected. The same holds for loop_stack.
  boost::json::value session_context;
  boost::json::value loop_stack;
  Timestamp created_at;
  Timestamp updated_at;

  static ProtocolSession from_row(const platform::pg::Row& row);
};

// The names carry no table prefix. In a join with `protocols`, for example, protocol_id, user_id,
// created_at and updated_at exist on both sides and PostgreSQL rejects them as ambiguous, so such
// a query needs a qualified list of its own.
inline constexpr const char* kSessionColumns =
    "session_id, protocol_id, path_id, user_id, current_step_id, status::text AS status, agent_session_id, "
    "parent_session_id, session_context, loop_stack, created_at, updated_at";

// Responses: a stored row with the records it holds, flattened.
struct ProtocolStepWithPrompts : ProtocolStep {
  std::vector<ProtocolPrompt> prompts;
};
// Naming ProtocolStep as a base gives the description access to the inherited members. That is
// what lets step_id and step_name stand beside "prompts" instead of inside a nested object;
// without the base only "prompts" would be described.
BOOST_DESCRIBE_STRUCT(ProtocolStepWithPrompts, (ProtocolStep), (prompts))
ZARVO_JSON_RECORD(ProtocolStepWithPrompts)

struct ProtocolDetailResponse : Protocol {
  // Uses the step type that includes prompts, so one answer holds the whole tree: protocol, steps,
  // and the prompts of each step.
  std::vector<ProtocolStepWithPrompts> steps;
};
BOOST_DESCRIBE_STRUCT(ProtocolDetailResponse, (Protocol), (steps))
ZARVO_JSON_RECORD(ProtocolDetailResponse)

struct ProtocolListItem : Protocol {
  // Belongs to list items only; ProtocolDetailResponse extends Protocol separately and has no such
  // member.
  std::vector<std::string> validation_warnings;
};
BOOST_DESCRIBE_STRUCT(ProtocolListItem, (Protocol), (validation_warnings))
ZARVO_JSON_RECORD(ProtocolListItem)

struct ProtocolListResponse {
  // Wrapping the array in an object leaves room for further members beside "data" without changing
  // the type of the answer's top level.
  std::vector<ProtocolListItem> data;
};
BOOST_DESCRIBE_STRUCT(ProtocolListResponse, (), (data))
ZARVO_JSON_RECORD(ProtocolListResponse)

struct ProtocolUsage {
  // The first three counters correspond to the three values of ProtocolSessionStatus, so a new
  // status needs a counter here as well. total_responses counts something else and is not their
  // sum.
  std::int64_t in_progress_sessions = 0;
  std::int64_t completed_sessions = 0;
  std::int64_t abandoned_sessions = 0;
  std::int64_t total_responses = 0;

  bool operator==(const ProtocolUsage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProtocolUsage, (),
                      (in_progress_sessions, completed_sessions, abandoned_sessions, total_responses))
ZARVO_JSON_RECORD(ProtocolUsage)

// Session views: the read model of a session tree.
struct SessionPromptView {
  Uuid prompt_id;
  std::string prompt_text;
  ProtocolPromptType prompt_type = ProtocolPromptType::FreeText;
  std::int32_t sort_order = 0;
  bool is_optional = false;
  std::optional<std::string> slot_name;
  // The answer, its source and its time are optional so that a prompt without an answer can still
  // be listed. They are three separate optionals, so whoever fills the view has to set or clear
  // them together.
  std::optional<std::string> answer;
  std::optional<ProtocolResponseSource> response_source;
  std::optional<Timestamp> answered_at;
  bool is_stale = false;
};
BOOST_DESCRIBE_STRUCT(SessionPromptView, (),
                      (prompt_id, prompt_text, prompt_type, sort_order, is_optional, slot_name, answer,
                       response_source, answered_at, is_stale))
ZARVO_JSON_RECORD(SessionPromptView)

struct SessionStepView {
  Uuid step_id;
  std::string step_name;
  std::optional<std::string> step_description;
  std::int32_t sort_order = 0;
  ProtocolStepKind step_kind = ProtocolStepKind::UserInput;
  bool is_optional = false;
  std::optional<std::string> output_entity_hint;
  std::optional<std::string> iter_source_slot;
  std::optional<Uuid> linked_protocol_id;
  // Travels with the id so that a client can show the linked protocol without a second request.
  std::optional<std::string> linked_protocol_name;
  std::optional<Uuid> depends_on_step_id;
  // Repeats per step what current_step_id says for the session; the code that builds the view must
  // keep the two in agreement.
  bool is_current = false;
  SessionStepStatus status = SessionStepStatus::NotStarted;
  std::vector<SessionPromptView> prompts;
};
BOOST_DESCRIBE_STRUCT(SessionStepView, (),
                      (step_id, step_name, step_description, sort_order, step_kind, is_optional,
                       output_entity_hint, iter_source_slot, linked_protocol_id, linked_protocol_name,
                       depends_on_step_id, is_current, status, prompts))
ZARVO_JSON_RECORD(SessionStepView)

struct ProtocolSessionGraphView {
  Uuid session_id;
  Uuid protocol_id;
  std::string protocol_name;
  ProtocolSessionStatus status = ProtocolSessionStatus::InProgress;
  std::optional<Uuid> current_step_id;
  boost::json::value session_context;
  std::vector<SessionStepView> steps;
  // A vector of the type still being defined is allowed since C++17, because std::vector accepts
  // an incomplete element type until its members are used. A plain or std::optional member of this
  // type would not compile. The nesting ends at sessions whose vector is empty.
  std::vector<ProtocolSessionGraphView> child_sessions;
  boost::json::value loop_stack;
};
BOOST_DESCRIBE_STRUCT(ProtocolSessionGraphView, (),
                      (session_id, protocol_id, protocol_name, status, current_step_id, session_context,
                       steps, child_sessions, loop_stack))
ZARVO_JSON_RECORD(ProtocolSessionGraphView)

// Requests: read from an HTTP body or a parsed value (tool arguments, outbox payloads). An
// absent optional member is filled by the store, not here.
struct CreateProtocolPromptRequest {
  std::string prompt_text;
  // Optional here but plain in ProtocolPrompt, so that the store can tell a type left out from an
  // explicit FreeText.
  std::optional<ProtocolPromptType> prompt_type;
  std::optional<std::string> rationale;
  // Not optional, unlike prompt_type: once the request is read, the record cannot show whether a 0
  // was sent or is the initial value.
  std::int32_t sort_order = 0;
  bool is_optional = false;
  std::optional<std::int16_t> scale_min;
  std::optional<std::int16_t> scale_max;
  std::optional<std::string> slot_name;
};
BOOST_DESCRIBE_STRUCT(CreateProtocolPromptRequest, (),
                      (prompt_text, prompt_type, rationale, sort_order, is_optional, scale_min, scale_max,
                       slot_name))
ZARVO_JSON_RECORD(CreateProtocolPromptRequest)

struct CreateProtocolStepRequest {
  std::string step_name;
  std::optional<std::string> step_description;
  std::int32_t sort_order = 0;
  bool is_optional = false;
  std::optional<std::string> output_entity_hint;
  std::optional<ProtocolStepKind> step_kind;
  std::optional<std::string> iter_source_slot;
  std::optional<Uuid> linked_protocol_id;
  // The position, in the same request's steps, of the step this one depends on.
  std::optional<std::uint64_t> depends_on_step_index;
  // Prompts need no step_id because the enclosing step decides where they belong.
  std::vector<CreateProtocolPromptRequest> prompts;
};
BOOST_DESCRIBE_STRUCT(CreateProtocolStepRequest, (),
                      (step_name, step_description, sort_order, is_optional, output_entity_hint, step_kind,
                       iter_source_slot, linked_protocol_id, depends_on_step_index, prompts))
ZARVO_JSON_RECORD(CreateProtocolStepRequest)

struct CreateProtocolRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<ProtocolType> protocol_type;
  std::optional<std::string> category;
  std::optional<Uuid> variant_of_protocol_id;
  // The order of this vector carries meaning, since depends_on_step_index counts positions in it.
  // Sorting or filtering the steps before those positions are resolved would make them point at
  // other steps.
  std::vector<CreateProtocolStepRequest> steps;
};
BOOST_DESCRIBE_STRUCT(CreateProtocolRequest, (),
                      (name, description, protocol_type, category, variant_of_protocol_id, steps))
ZARVO_JSON_RECORD(CreateProtocolRequest)

struct DuplicateProtocolRequest {
  std::optional<std::string> new_name;
};
BOOST_DESCRIBE_STRUCT(DuplicateProtocolRequest, (), (new_name))
ZARVO_JSON_RECORD(DuplicateProtocolRequest)

struct SetCursorRequest {
  // Not optional, so this request can move the cursor to a step but cannot clear it.
  Uuid step_id;
};
BOOST_DESCRIBE_STRUCT(SetCursorRequest, (), (step_id))
ZARVO_JSON_RECORD(SetCursorRequest)

}  // namespace zarvo_backend::models::protocol
