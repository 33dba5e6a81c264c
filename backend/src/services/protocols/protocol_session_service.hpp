#pragma once
// Protocol walks: the cursor engine and the next turn of a session, typed answers, for-each
// loops run as child sessions with the completion cascade, the session views and the cursor
// reminder of every agent turn, and the steering of the session routes (cursor moves, skips,
// the answer summary).
//
// Every change of a walk runs in one transaction that first locks the root session of the walk
// (SELECT … FOR UPDATE), so two answers, a skip and a cursor move on one walk take turns and a
// failure half-way leaves the walk as it was. The next turn, the loops and the cascade hand
// on to one another through a loop of actions on the caller's connection, never recursively; the
// operations that take a connection expect that transaction.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Connection;
class Pool;
}  // namespace platform::pg

namespace zarvo_backend::services::protocol_session_service {

using platform::Uuid;
namespace mp = models::protocol;

inline constexpr const char* kNoActiveSessionText = "No active protocol session. Call start_protocol first.";
inline constexpr const char* kEmptyChildText = "ForEach child protocol has no steps; cannot iterate";
inline constexpr const char* kPromptMovedText = "The protocol walk no longer stands on that prompt";

// One prompt as it is put to the agent, with a description of the answer it expects.
struct PromptEnvelope {
  std::string prompt_text;
  std::string expected;
  std::optional<std::string> rationale;
  Uuid prompt_id;
  std::optional<std::int16_t> scale_min;
  std::optional<std::int16_t> scale_max;
  bool is_optional = false;
  mp::ProtocolPromptType prompt_type = mp::ProtocolPromptType::FreeText;

  static PromptEnvelope from_prompt(const mp::ProtocolPrompt& prompt);
};

// One level of a for-each loop, stored in the owning session's `loop_stack`.
struct LoopFrame {
  Uuid step_id;
  std::string source_slot;
  std::vector<boost::json::value> items;
  std::uint64_t index = 0;
  Uuid child_session_id;
};
BOOST_DESCRIBE_STRUCT(LoopFrame, (), (step_id, source_slot, items, index, child_session_id))
ZARVO_JSON_RECORD(LoopFrame)

// The loop a session runs inside: the slot, the current item (null past the end), its 1-based
// position and the number of items.
struct LoopContext {
  std::string slot;
  boost::json::value item;
  std::uint64_t position = 0;
  std::uint64_t count = 0;
};

// What the agent must do next: put (or answer itself) one prompt, or close the root walk.
struct PromptTurn {
  std::string protocol_name;
  std::string step_name;
  PromptEnvelope prompt;
  std::optional<std::string> step_description;
  std::optional<LoopContext> loop_context;
  Uuid session_id;
  std::uint64_t step_index = 0;  // 1-based position in the step list
  std::uint64_t step_count = 0;
  mp::ProtocolStepKind step_kind = mp::ProtocolStepKind::UserInput;
};
struct CompleteTurn {
  std::string protocol_name;
  Uuid session_id;
  std::uint64_t step_count = 0;
  std::uint64_t answered_count = 0;
};
using ProtocolTurn = std::variant<PromptTurn, CompleteTurn>;

// Reads.
std::optional<mp::ProtocolSession> get_active_session(platform::pg::Connection& db,
                                                      const Uuid& agent_session_id, const Uuid& user_id);
// No user filter; a missing row is the database client's row-not-found error.
mp::ProtocolSession load_session(platform::pg::Connection& db, const Uuid& session_id);
mp::Protocol load_protocol(platform::pg::Connection& db, const Uuid& protocol_id);
std::vector<mp::ProtocolStep> list_steps(platform::pg::Connection& db, const Uuid& protocol_id);
std::vector<mp::ProtocolPrompt> list_prompts(platform::pg::Connection& db, const Uuid& step_id);
// Prompts with a response (skipped and stale ones included), and those whose response is stale.
std::vector<Uuid> answered_prompt_ids(platform::pg::Connection& db, const Uuid& session_id);
std::vector<Uuid> stale_prompt_ids(platform::pg::Connection& db, const Uuid& session_id);
bool prompt_needs_answer(const Uuid& prompt_id, const std::vector<Uuid>& answered,
                         const std::vector<Uuid>& stale);

// The most items a for_each loop runs over, and so the most a list answer may hold: a list
// answer or a loop's slot past it is refused with a bad request that names both numbers.
inline constexpr std::size_t kMaxSlotItems = 100'000;

// The walk. `next_turn_for` moves the cursor past steps that need nothing, enters loops and
// completes sessions until a prompt needs an answer or the root walk is over; it steps through
// iterations that need no answer in a loop, with constant stack and one copy of each loop
// stack, written once at its end. On a connection it expects the caller's transaction to hold
// the walk's lock (`lock_walk`); on the pool it runs in a transaction of its own that takes it.
ProtocolTurn next_turn_for(platform::pg::Connection& db, const Uuid& session_id);
ProtocolTurn next_turn_for(platform::pg::Pool& pool, const Uuid& session_id);
// Locks the root session of the walk that `session_id` belongs to and answers its status;
// none when there is no such session.
std::optional<mp::ProtocolSessionStatus> lock_walk(platform::pg::Connection& db, const Uuid& session_id);
// The view reached by following the innermost loop frame of each view.
const mp::ProtocolSessionGraphView& find_leaf(const mp::ProtocolSessionGraphView& view);

// Answers.
// Records `answer` for the current prompt of the conversation's walk (inside loops, of the
// running iteration) and returns the following turn, in one transaction. With `expected_prompt`
// the answer is recorded only while the walk stands on that prompt (conflict kPromptMovedText).
ProtocolTurn submit_answer(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& agent_session_id,
                           const boost::json::value& answer,
                           const std::optional<Uuid>& expected_prompt = std::nullopt);
// The prompt the conversation's walk in progress stands on, the one an answer would go to;
// none without a walk in progress or without a prompt under its cursor.
std::optional<Uuid> current_prompt(platform::pg::Connection& db, const Uuid& agent_session_id,
                                   const Uuid& user_id);
mp::ProtocolSession descend_to_leaf(platform::pg::Connection& db, mp::ProtocolSession session);
// The canonical text of an answer, or the bad request that says why it does not fit.
std::string validate_and_serialize_answer(const mp::ProtocolPrompt& prompt, const boost::json::value& answer);
// The typed value a slot holds; never fails.
boost::json::value typed_slot_value(const mp::ProtocolPrompt& prompt, const boost::json::value& answer);

// Loops.
// An unreadable stack reads as empty.
std::vector<LoopFrame> read_loop_stack(const mp::ProtocolSession& session);
std::vector<LoopFrame> loop_stack_of(const mp::ProtocolSessionGraphView& view);
void write_loop_stack(platform::pg::Connection& db, const Uuid& session_id,
                      const std::vector<LoopFrame>& frames);
mp::ProtocolSession open_child_session(platform::pg::Connection& db, const mp::ProtocolSession& parent,
                                       const Uuid& linked_protocol_id);
std::optional<LoopContext> innermost_loop_context(platform::pg::Connection& db,
                                                  const mp::ProtocolSession& session);
std::optional<LoopFrame> find_innermost_frame_for(const mp::ProtocolSessionGraphView& view,
                                                  const Uuid& session_id);

// Views.
mp::ProtocolSessionGraphView build_session_view(platform::pg::Connection& db,
                                                const mp::ProtocolSession& session);
std::optional<mp::ProtocolSessionGraphView> get_active_session_view(platform::pg::Connection& db,
                                                                    const Uuid& agent_session_id,
                                                                    const Uuid& user_id);
// The block added to every agent turn while a walk is in progress; none otherwise.
std::optional<std::string> build_cursor_reminder(const std::optional<mp::ProtocolSessionGraphView>& view);
// The reminder of the conversation's walk in progress, built from the sessions in progress
// only: the iterations a loop finished (as many as its items) are neither read nor held.
std::optional<std::string> active_cursor_reminder(platform::pg::Connection& db, const Uuid& agent_session_id,
                                                  const Uuid& user_id);

// Abandons the conversation's walk in progress with every iteration still running inside it;
// false when it has none.
bool abort_walk(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& agent_session_id);

// The roots of the user's walks that run a session of `protocol_id` in progress, locked in a
// stable order in the caller's transaction. A replacement of the protocol takes them before it
// locks the protocol's row, in the order of a walk operation (its root, then the rows its writes
// reference), so the two wait for each other instead of deadlocking.
std::vector<Uuid> lock_walks_running(platform::pg::Connection& db, const Uuid& user_id,
                                     const Uuid& protocol_id);
// Abandons the walks of these roots with every session in progress in them: a definition is
// replaced under them, and a walk is either whole or over.
void abandon_walks(platform::pg::Connection& db, const std::vector<Uuid>& roots);

// Steering from the session routes. The session must be the caller's ("not found" otherwise,
// for a missing row too), in progress in a walk whose root is in progress, and running no loop
// of its own.
void set_cursor(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& session_id, const Uuid& step_id);
void skip_step(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& session_id);

struct SummaryAnswer {
  std::optional<std::string> answer;
  std::string prompt;
  std::string step;
};
BOOST_DESCRIBE_STRUCT(SummaryAnswer, (), (answer, prompt, step))
ZARVO_JSON_RECORD(SummaryAnswer)
struct AnsweredSummary {
  std::vector<SummaryAnswer> answers;
};
BOOST_DESCRIBE_STRUCT(AnsweredSummary, (), (answers))
ZARVO_JSON_RECORD(AnsweredSummary)
// Every answer of the session and its descendants, oldest first; responses whose prompt was
// deleted are left out.
AnsweredSummary answered_summary(platform::pg::Connection& db, const Uuid& user_id, const Uuid& session_id);

}  // namespace zarvo_backend::services::protocol_session_service
