/*
 * Walks a user through a protocol: it picks the next prompt, stores answers, runs for_each steps
 * as child sessions and renders the state of a walk. A walk is a tree of session rows whose root
 * carries the agent session id; the last frame of a session's loop stack names the child that is
 * running, so following last frames from the root leads to the leaf, where answers go. The
 * operations that take a pool lock the root row first, do their writes, and let a Walker settle
 * the cursor before the commit if the walk goes on. The functions that take a connection neither
 * commit nor, apart from the lock functions, lock, so a caller that changes a walk through them
 * must hold the root lock. The views and the reminder are built from one bulk read of the tree and
 * change nothing.
 */
#include "services/protocols/protocol_session_service.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <variant>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_dag.hpp"

namespace zarvo_backend::services::protocol_session_service {

ZARVO_JSON_RECORD_IMPL(LoopFrame)
ZARVO_JSON_RECORD_IMPL(SummaryAnswer)
ZARVO_JSON_RECORD_IMPL(AnsweredSummary)

namespace pg = platform::pg;
namespace bj = boost::json;
namespace dag = protocol_dag;
using error::AppError;

namespace {

// The answered and stale prompts of a session, read with one query.
struct AnswerSets {
  // Prompts that have a response row, with stale and skipped ones included, so `stale` is a subset
  // of this list.
  std::vector<Uuid> answered;
  std::vector<Uuid> stale;
};

AnswerSets answer_sets(pg::Connection& db, const Uuid& session_id) {
  AnswerSets sets;
  // A response may have lost its prompt id; such a row can match no prompt of a step and is left
  // out.
  for (const auto& row :
       db.exec("SELECT prompt_id, is_stale FROM protocol_session_responses WHERE session_id = $1 "
               "AND prompt_id IS NOT NULL",
               {pg::uuid(session_id)})) {
    sets.answered.push_back(row.get<Uuid>(0));
    if (row.get<bool>(1)) sets.stale.push_back(sets.answered.back());
  }
  return sets;
}

// Takes the prompts in the order given, which is sort order for the callers here. An optional
// prompt without a response counts as needing one too. The result points into `prompts`, so that
// vector must outlive it; null means that nothing is left to ask, or that the step has no prompts.
const mp::ProtocolPrompt* first_needing_answer(const std::vector<mp::ProtocolPrompt>& prompts,
                                               const AnswerSets& sets) {
  for (const auto& p : prompts)
    if (prompt_needs_answer(p.prompt_id, sets.answered, sets.stale)) return &p;
  return nullptr;
}

// The walk counts in list positions, not in sort_order values; the result is an index into
// `steps`.
std::optional<std::size_t> position_of(const std::vector<mp::ProtocolStep>& steps, const Uuid& step_id) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].step_id == step_id) return i;
  return std::nullopt;
}

// Does not check that the step belongs to the session's protocol. A cursor on a foreign step makes
// the next walk operation fail with an internal error, so the callers must pass a step of that
// protocol.
void move_cursor(pg::Connection& db, const Uuid& session_id, const Uuid& step_id) {
  db.exec("UPDATE protocol_sessions SET current_step_id = $2, updated_at = now() WHERE session_id = $1",
          {pg::uuid(session_id), pg::uuid(step_id)});
}

// A stack that is no array or does not fit LoopFrame reads as empty, which the rest of the code
// takes as "no loop is running here". A change to the fields of LoopFrame must therefore still be
// able to read the stacks already stored.
std::vector<LoopFrame> frames_of(const bj::value& stack) {
  if (!stack.is_array()) return {};
  try {
    return platform::json::read<std::vector<LoopFrame>>(stack);
  } catch (const platform::json::ReadError&) {
    return {};
  }
}

// A text in double quotes, with a double quote or backslash inside escaped.
std::string escaped_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through and no
// locale plays a part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects text already trimmed and lowercased. Anything outside the two word lists, the empty text
// included, gives no value rather than "no".
std::optional<bool> yes_no_of(std::string_view lowered) {
  if (lowered == "y" || lowered == "1" || lowered == "yes" || lowered == "true") return true;
  if (lowered == "n" || lowered == "0" || lowered == "no" || lowered == "false") return false;
  return std::nullopt;
}

// A list given as one text: split at commas and line feeds, pieces trimmed, empty ones dropped.
std::vector<std::string> list_items_of(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The `<=` lets a last round run at the very end of the text, where substr still gives an empty
  // piece. For "a,,b" the pieces are "a", "" and "b"; the empty one is dropped, and start becomes
  // 5, past the size of 4, which ends the loop.
  while (start <= text.size()) {
    auto end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = mp::trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) items.emplace_back(piece);
    start = end + 1;
  }
  return items;
}

bj::array string_array(const std::vector<std::string>& items) {
  bj::array a;
  for (const auto& i : items) a.emplace_back(i);
  return a;
}

// The fallbacks given by from_prompt have to equal the ones in validate_and_serialize_answer, or
// the prompt would announce a range other than the one enforced.
std::string scale_bound(std::optional<std::int16_t> v, std::int16_t fallback) {
  return std::to_string(v.value_or(fallback));
}

// The first `limit` code points of UTF-8 text, and whether it was longer.
std::pair<std::string_view, bool> cut_code_points(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (binary 10xxxxxx) are not counted, so the cut falls in front of a lead
    // byte and splits no character. With limit 1, "éa" counts at byte 0, passes over byte 1 and is
    // cut at byte 2, which keeps both bytes of "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return {text.substr(0, i), true};
    ++count;
  }
  return {text, false};
}

std::string_view type_label(mp::ProtocolPromptType type) {
  switch (type) {
    case mp::ProtocolPromptType::FreeText:
      return "free_text (string)";
    case mp::ProtocolPromptType::YesNo:
      return "yes_no (boolean true/false, or 'yes'/'no')";
    case mp::ProtocolPromptType::List:
      return "list (array of strings)";
    case mp::ProtocolPromptType::Scale:
      return "scale (integer)";
    case mp::ProtocolPromptType::ScoreMatrix:
      return "score_matrix (object mapping each item label to a numeric score)";
  }
  return "";
}

// The checks the cursor and skip routes share, made once the walk is locked in `db`'s
// transaction.
mp::ProtocolSession session_for_steering(pg::Connection& db, const Uuid& user_id, const Uuid& session_id,
                                         const char* not_in_progress, const char* loop_active) {
  // A missing row answers like another user's.
  const auto root_status = lock_walk(db, session_id);
  if (!root_status) throw AppError::not_found("not found");
  // Read after the lock is held: another operation on this walk that takes the same lock has then
  // either committed or is waiting, so the status and loop stack checked below stay true until the
  // transaction ends.
  auto session = load_session(db, session_id);
  if (session.user_id != user_id) throw AppError::not_found("not found");
  // An iteration of a walk that was aborted or abandoned is over with it.
  if (session.status != mp::ProtocolSessionStatus::InProgress ||
      *root_status != mp::ProtocolSessionStatus::InProgress)
    throw AppError::bad_request(not_in_progress);
  // Looks only at this session's own stack. A child session inside a loop can be steered, as long
  // as it is not itself running a loop; its parent cannot.
  if (!read_loop_stack(session).empty()) throw AppError::bad_request(loop_active);
  return session;
}

}  // namespace

// Puts the prompt together with a description of the answer forms that
// validate_and_serialize_answer accepts, so the two must change together. A scale without bounds
// reads "integer in [1, 5]", one from 0 to 10 reads "integer in [0, 10]".
PromptEnvelope PromptEnvelope::from_prompt(const mp::ProtocolPrompt& prompt) {
  PromptEnvelope e;
  e.prompt_text = prompt.prompt_text;
  switch (prompt.prompt_type) {
    case mp::ProtocolPromptType::FreeText:
      e.expected = "string (free-form text)";
      break;
    case mp::ProtocolPromptType::YesNo:
      e.expected = "boolean true/false (or the strings 'yes'/'no')";
      break;
    case mp::ProtocolPromptType::List:
      e.expected = "array of strings, e.g. [\"item a\", \"item b\"]";
      break;
    case mp::ProtocolPromptType::Scale:
      e.expected =
          "integer in [" + scale_bound(prompt.scale_min, 1) + ", " + scale_bound(prompt.scale_max, 5) + "]";
      break;
    case mp::ProtocolPromptType::ScoreMatrix:
      e.expected =
          "object mapping each item label to its numeric score, e.g. {\"option-a\": 4, \"option-b\": 2}";
      break;
  }
  e.rationale = prompt.rationale;
  e.prompt_id = prompt.prompt_id;
  e.scale_min = prompt.scale_min;
  e.scale_max = prompt.scale_max;
  e.is_optional = prompt.is_optional;
  e.prompt_type = prompt.prompt_type;
  return e;
}

// Finds roots only, since child sessions are written with a NULL agent_session_id, which equals
// nothing in SQL. It takes no lock and so suits reading; submit_answer runs the same query with
// FOR UPDATE.
std::optional<mp::ProtocolSession> get_active_session(pg::Connection& db, const Uuid& agent_session_id,
                                                      const Uuid& user_id) {
  auto row =
      db.exec(fmt::format("SELECT {} FROM protocol_sessions WHERE agent_session_id = $1 AND user_id = $2 "
                          "AND status = 'in_progress' LIMIT 1",
                          mp::kSessionColumns),
              {pg::uuid(agent_session_id), pg::uuid(user_id)})
          .maybe_one();
  if (!row) return std::nullopt;
  return mp::ProtocolSession::from_row(*row);
}

// Makes no check of the owner and expects the row to exist. A caller that got the id from outside
// has to compare user_id itself, as session_for_steering does.
mp::ProtocolSession load_session(pg::Connection& db, const Uuid& session_id) {
  return mp::ProtocolSession::from_row(
      db.exec(fmt::format("SELECT {} FROM protocol_sessions WHERE session_id = $1", mp::kSessionColumns),
              {pg::uuid(session_id)})
          .one());
}

mp::Protocol load_protocol(pg::Connection& db, const Uuid& protocol_id) {
  return mp::Protocol::from_row(
      db.exec(fmt::format("SELECT {} FROM protocols WHERE protocol_id = $1", mp::kProtocolColumns),
              {pg::uuid(protocol_id)})
          .one());
}

// The order of the result is the order of the walk: positions, "the first step" of a child session
// and "the next step" are all taken from it.
std::vector<mp::ProtocolStep> list_steps(pg::Connection& db, const Uuid& protocol_id) {
  std::vector<mp::ProtocolStep> steps;
  for (const auto& row : db.exec(fmt::format("SELECT {} FROM protocol_steps WHERE protocol_id = $1 ORDER BY "
                                             "sort_order ASC",
                                             mp::kStepColumns),
                                 {pg::uuid(protocol_id)}))
    steps.push_back(mp::ProtocolStep::from_row(row));
  return steps;
}

std::vector<mp::ProtocolPrompt> list_prompts(pg::Connection& db, const Uuid& step_id) {
  std::vector<mp::ProtocolPrompt> prompts;
  for (const auto& row : db.exec(fmt::format("SELECT {} FROM protocol_prompts WHERE step_id = $1 ORDER BY "
                                             "sort_order ASC",
                                             mp::kPromptColumns),
                                 {pg::uuid(step_id)}))
    prompts.push_back(mp::ProtocolPrompt::from_row(row));
  return prompts;
}

// Runs the query that also yields the stale prompts and drops that half; code here that needs both
// lists calls answer_sets once instead.
std::vector<Uuid> answered_prompt_ids(pg::Connection& db, const Uuid& session_id) {
  return answer_sets(db, session_id).answered;
}

std::vector<Uuid> stale_prompt_ids(pg::Connection& db, const Uuid& session_id) {
  return answer_sets(db, session_id).stale;
}

bool prompt_needs_answer(const Uuid& prompt_id, const std::vector<Uuid>& answered,
                         const std::vector<Uuid>& stale) {
  // With answered {A, B} and stale {B}, A needs no answer, B needs one again, and C, which is in
  // neither list, still needs its first.
  return std::find(answered.begin(), answered.end(), prompt_id) == answered.end() ||
         std::find(stale.begin(), stale.end(), prompt_id) != stale.end();
}

namespace {

// One walk operation, inside the transaction that holds the walk's lock. The walk moves through
// a loop of actions (the next turn of a session, the forward walk after a step, entering a
// for_each step, completing a session), never by recursion: neither nested loops nor the number
// of items deepens the stack. The sessions it passes through are read once and kept here with
// their loop stacks, which are written once, when the operation ends; steps and prompts are read
// once per operation. The child sessions it opens are written when it ends, each in its final
// state, many rows to a statement: stepping through iterations that need no answer costs no
// statement per item, and one copy of the loop stack whatever the number of items.
class Walker {
 public:
  // Starts at the step under the session's cursor, so prompts of that step still open are found
  // before the walk looks further.
  struct NextOf {
    Uuid session_id;
  };
  // Looks only at the steps after `position`; the step at that position is treated as done.
  struct AdvanceFrom {
    Uuid session_id;
    std::size_t position;
  };
  // Starts the loop of a for_each step on the first item of its slot, or passes over the step if
  // there is nothing to loop over.
  struct Enter {
    Uuid session_id;
    Uuid step_id;
  };
  // Ends the session. For a child this goes on with the parent's loop, for a root it yields the
  // closing turn.
  struct Complete {
    Uuid session_id;
  };
  using Action = std::variant<NextOf, AdvanceFrom, Enter, Complete>;

  explicit Walker(pg::Connection& db) : db_(db) {}

  // Runs actions until one yields a turn. A root whose only step loops over two items, with a
  // child protocol of one step without prompts, goes: NextOf root, Enter, NextOf child 1,
  // AdvanceFrom, Complete, NextOf child 2, AdvanceFrom, Complete, AdvanceFrom root, Complete root.
  // If an action throws, the queued rows are not flushed, and the caller must not commit what was
  // written before.
  ProtocolTurn run(Action action) {
    for (;;) {
      auto outcome = std::visit([this](const auto& a) { return step(a); }, action);
      if (auto* turn = std::get_if<ProtocolTurn>(&outcome)) {
        // The turn may belong to a child session that so far exists only in memory, so its row and
        // the changed stacks must reach the database before the caller commits.
        flush();
        return std::move(*turn);
      }
      action = std::get<Action>(std::move(outcome));
    }
  }

 private:
  using Outcome = std::variant<ProtocolTurn, Action>;

  struct Held {
    mp::ProtocolSession session;  // its `loop_stack` is left empty: `frames` holds the stack
    std::vector<LoopFrame> frames;
    // Set when a frame is pushed, moved on or removed, and cleared once the stack is written; it
    // spares sessions that were only read an UPDATE.
    bool frames_changed = false;
    // Opened by this operation: it has no responses, and while `stored` is false no row yet.
    bool opened = false;
    // Turns true for an opened session once a batch has inserted it, even if it is still running.
    // From then on its cursor, status and stack need UPDATE statements, which is why the code asks
    // for `stored` and not for `opened` before it writes.
    bool stored = true;
    std::uint64_t order = 0;  // opened ones, in the order they were opened
  };

  // Child rows waiting to be written go in statements of at most this many rows.
  static constexpr std::size_t kRowsPerInsert = 2'000;

  // The reference stays good while other sessions are added, because a std::map does not move its
  // nodes. The actions rely on this: they hold a session by reference while open_child or another
  // held() call inserts. A container that moves its elements would leave them dangling; erasing
  // the session itself does so too.
  Held& held(const Uuid& id) {
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    auto session = load_session(db_, id);
    auto frames = frames_of(session.loop_stack);
    session.loop_stack = bj::array();
    return sessions_.emplace(id, Held{std::move(session), std::move(frames)}).first->second;
  }

  // Forgets a session the walk is done with, once its stack is written or its row queued.
  void retire(const Uuid& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto& h = it->second;
    if (!h.stored) {
      // The session is moved out before its map node is erased; `h` and any other reference to it
      // are dead after the next line.
      finished_.push_back(std::move(h));
      sessions_.erase(it);
      // Keeps a long loop from piling up rows in memory. The batch also takes the opened sessions
      // that are still running, since a finished child may refer to one of them as its parent.
      if (finished_.size() >= kRowsPerInsert) store_opened();
      return;
    }
    // A session that already has a row would lose its changed stack here, as flush looks only at
    // sessions still in the map.
    if (h.frames_changed) write_loop_stack(db_, id, h.frames);
    sessions_.erase(it);
  }

  // Writes the rows of the opened sessions not written yet, parents before their children.
  void store_opened() {
    std::vector<Held*> rows;
    for (auto& h : finished_) rows.push_back(&h);
    for (auto& [id, h] : sessions_)
      if (!h.stored) rows.push_back(&h);
    // A parent is opened before its children and so has the lower number. If loop child 1 gets
    // order 1, a session nested in it order 2 and loop child 2 order 3, no row goes into an
    // earlier statement than the parent it refers to.
    std::sort(rows.begin(), rows.end(), [](const Held* a, const Held* b) { return a->order < b->order; });
    // 4,500 waiting rows go out as statements of 2,000, 2,000 and 500 rows.
    for (std::size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
      bj::array batch;
      for (std::size_t i = start; i < std::min(rows.size(), start + kRowsPerInsert); ++i) {
        const auto& r = rows[i]->session;
        // The parent id is read without a check because the sessions that reach this point were
        // made by open_child, which sets it. The cursor is null for a session that was completed
        // before its first write.
        batch.push_back(bj::object{
            {"session_id", r.session_id.str()},
            {"protocol_id", r.protocol_id.str()},
            {"user_id", r.user_id.str()},
            {"current_step_id", r.current_step_id ? bj::value(r.current_step_id->str()) : bj::value(nullptr)},
            {"status", mp::label(r.status)},
            {"parent_session_id", r.parent_session_id->str()},
            {"loop_stack", platform::json::write_ordered(rows[i]->frames)}});
      }
      // clock_timestamp() keeps the iterations in their order for the views that sort by it.
      db_.exec(
          "INSERT INTO protocol_sessions (session_id, protocol_id, user_id, current_step_id, status, "
          "agent_session_id, parent_session_id, session_context, loop_stack, created_at, updated_at) SELECT "
          "(r->>'session_id')::uuid, (r->>'protocol_id')::uuid, (r->>'user_id')::uuid, "
          "(r->>'current_step_id')::uuid, (r->>'status')::protocol_session_status, NULL, "
          "(r->>'parent_session_id')::uuid, '{}'::jsonb, r->'loop_stack', clock_timestamp(), "
          "clock_timestamp() FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS t(r, n) ORDER BY n",
          {pg::jsonb(platform::json::to_string(bj::value(std::move(batch))))});
    }
    // The insert carried the stacks as well, so their change marks are cleared, or flush would
    // write them a second time. This has to happen before finished_ is cleared, as some of the
    // pointers lead into it.
    for (auto* h : rows) {
      h->stored = true;
      h->frames_changed = false;
    }
    finished_.clear();
  }

  // The inserts come first: they carry the stacks of new sessions and clear their marks, which
  // leaves the UPDATE loop the changed stacks of sessions that had a row before.
  void flush() {
    store_opened();
    for (auto& [id, h] : sessions_) {
      if (!h.frames_changed) continue;
      write_loop_stack(db_, id, h.frames);
      h.frames_changed = false;
    }
  }

  // Read at most once per protocol in an operation, however many iterations run it. The reference
  // stays valid while further protocols are loaded, and a protocol without steps is kept as an
  // empty list.
  const std::vector<mp::ProtocolStep>& steps_of(const Uuid& protocol_id) {
    if (auto it = steps_.find(protocol_id); it != steps_.end()) return it->second;
    return steps_.emplace(protocol_id, list_steps(db_, protocol_id)).first->second;
  }

  const std::vector<mp::ProtocolPrompt>& prompts_of(const Uuid& step_id) {
    if (auto it = prompts_.find(step_id); it != prompts_.end()) return it->second;
    return prompts_.emplace(step_id, list_prompts(db_, step_id)).first->second;
  }

  // A session opened by this operation cannot have answers yet, so the query is spared; for the
  // others it runs anew on each call.
  AnswerSets sets_of(const Held& h) {
    return h.opened ? AnswerSets{} : answer_sets(db_, h.session.session_id);
  }

  // Without a row yet, the change in memory is enough, because the later insert takes the cursor
  // from there. The copy in memory has to follow in both cases, as the next action may read it.
  void move_cursor_of(Held& h, const Uuid& step_id) {
    if (h.stored) move_cursor(db_, h.session.session_id, step_id);
    h.session.current_step_id = step_id;
  }

  // A new child session of `parent` on the linked protocol's first step; its row is written
  // when the operation ends (or a batch of finished ones is).
  Uuid open_child(const Held& parent, const Uuid& linked_protocol_id) {
    const auto& steps = steps_of(linked_protocol_id);
    // A child without steps would have no cursor to start from. The error leaves through run, so a
    // walk that meets an empty linked protocol does not move.
    if (steps.empty()) throw AppError::bad_request(kEmptyChildText);
    mp::ProtocolSession child;
    // The id is made here and not by the database, because the parent's frame and the next action
    // need it while the row is still unwritten.
    child.session_id = Uuid::v4();
    child.protocol_id = linked_protocol_id;
    child.user_id = parent.session.user_id;
    child.current_step_id = steps.front().step_id;
    child.parent_session_id = parent.session.session_id;
    child.session_context = bj::object();
    child.loop_stack = bj::array();
    // Copied before `child` is moved into the map, where the original can no longer be read.
    const Uuid id = child.session_id;
    // The flags stand for frames_changed false, opened true and stored false. The number is raised
    // before use, so opened sessions count from 1.
    sessions_.emplace(id, Held{std::move(child), {}, false, true, false, ++opened_count_});
    return id;
  }

  // Climbs from the session towards the root and returns the first frame that names the session it
  // came from, which is the innermost loop around it. Parents are taken through held() because
  // their frames may have changed in this operation and not be written yet; the database could
  // still show the previous item. A root session gives no context.
  std::optional<LoopContext> loop_context(const Held& h) {
    Uuid child = h.session.session_id;
    std::optional<Uuid> parent_id = h.session.parent_session_id;
    while (parent_id) {
      const auto& parent = held(*parent_id);
      for (const auto& f : parent.frames) {
        if (f.child_session_id != child) continue;
        // The index counts from 0 and is shown from 1: index 1 of three items is item 2 of 3. An
        // index past the list gives null as the item instead of reading outside it.
        return LoopContext{f.source_slot, f.index < f.items.size() ? f.items[f.index] : bj::value(nullptr),
                           f.index + 1, f.items.size()};
      }
      child = parent.session.session_id;
      parent_id = parent.session.parent_session_id;
    }
    return std::nullopt;
  }

  // Builds the turn shown to the agent. `position` counts from 0, so the second of four steps,
  // position 1, is reported as step 2 of 4. The numbers are those of this session's own protocol;
  // where a loop stands is told by the loop context.
  ProtocolTurn prompt_turn_of(Held& h, const mp::ProtocolStep& step, const mp::ProtocolPrompt& prompt,
                              std::size_t position, std::size_t step_count) {
    PromptTurn turn;
    turn.protocol_name = load_protocol(db_, h.session.protocol_id).name;
    turn.step_name = step.step_name;
    turn.prompt = PromptEnvelope::from_prompt(prompt);
    turn.step_description = step.step_description;
    turn.loop_context = loop_context(h);
    turn.session_id = h.session.session_id;
    turn.step_index = position + 1;
    turn.step_count = step_count;
    turn.step_kind = step.step_kind;
    return turn;
  }

  Outcome step(const NextOf& a) {
    auto& h = held(a.session_id);
    const auto& steps = steps_of(h.session.protocol_id);
    // A session with nothing to stand on, because its protocol has no steps or its cursor is
    // empty, counts as finished rather than as an error.
    if (steps.empty() || !h.session.current_step_id) return Complete{a.session_id};
    auto position = position_of(steps, *h.session.current_step_id);
    if (!position) throw AppError::internal("current_step_id not in protocol steps");
    const auto& step = steps[*position];
    if (step.step_kind == mp::ProtocolStepKind::ForEach) {
      // A frame for this step means that its loop has been started already. Entering again would
      // push a second frame and run the items from the start, so the walk goes past the step
      // instead.
      const bool entered = std::any_of(h.frames.begin(), h.frames.end(),
                                       [&](const LoopFrame& f) { return f.step_id == step.step_id; });
      if (entered) return AdvanceFrom{a.session_id, *position};
      return Enter{a.session_id, step.step_id};
    }
    const auto* prompt = first_needing_answer(prompts_of(step.step_id), sets_of(h));
    // Reached when the prompts of the step have fresh answers or skips, and also when the step has
    // no prompts.
    if (!prompt) return AdvanceFrom{a.session_id, *position};
    return prompt_turn_of(h, step, *prompt, *position, steps.size());
  }

  Outcome step(const AdvanceFrom& a) {
    auto& h = held(a.session_id);
    const auto& steps = steps_of(h.session.protocol_id);
    // Read at the first step with prompts and kept for the rest of the search, so the search costs
    // one query for answers at most, and none if a for_each step comes first.
    std::optional<AnswerSets> sets;
    for (std::size_t i = a.position + 1; i < steps.size(); ++i) {
      const auto& step = steps[i];
      if (step.step_kind == mp::ProtocolStepKind::ForEach) {
        // The cursor is put on the step before the loop starts, so it rests there while the
        // children run. If the slot turns out to be empty, Enter sends the walk on from this
        // position and the cursor moves again.
        move_cursor_of(h, step.step_id);
        return Enter{a.session_id, step.step_id};
      }
      const auto& prompts = prompts_of(step.step_id);
      if (prompts.empty()) continue;
      if (!sets) sets = sets_of(h);
      const auto* prompt = first_needing_answer(prompts, *sets);
      // Steps answered earlier are passed over, which lets a walk resume after a jump back. If the
      // cursor is on the first step and only the third has stale answers, the second is passed and
      // the turn comes from the third. The cursor is not written for steps passed this way.
      if (!prompt) continue;
      move_cursor_of(h, step.step_id);
      return prompt_turn_of(h, step, *prompt, i, steps.size());
    }
    return Complete{a.session_id};
  }

  Outcome step(const Enter& a) {
    auto& h = held(a.session_id);
    const auto& steps = steps_of(h.session.protocol_id);
    auto position = position_of(steps, a.step_id);
    if (!position) throw AppError::internal("for_each step not in its own protocol's steps");
    const auto& step = steps[*position];
    if (!step.iter_source_slot)
      throw AppError::internal("for_each step missing iter_source_slot (DB constraint should prevent)");
    if (!step.linked_protocol_id)
      throw AppError::internal("for_each step missing linked_protocol_id (DB constraint should prevent)");
    // The loop is passed over if the context is no object, the slot is missing, its value is no
    // array, or the array is empty. Only this session's own context is looked at: a child starts
    // with an empty one, so a loop inside a child needs a slot that was filled in that same child.
    const bj::array* list = nullptr;
    if (const auto* context = h.session.session_context.if_object())
      if (const auto* slot = context->if_contains(*step.iter_source_slot)) list = slot->if_array();
    if (!list || list->empty()) return AdvanceFrom{a.session_id, *position};
    // Checked before the items are copied, since the frame carries the whole list in the stored
    // stack.
    if (list->size() > kMaxSlotItems)
      throw AppError::bad_request(
          fmt::format("slot `{}` holds {} items; a for_each loop runs over at most {}",
                      *step.iter_source_slot, list->size(), kMaxSlotItems));
    // The frame gets its own copy of the items, so a later change to the slot does not alter a
    // loop that is under way.
    std::vector<bj::value> items(list->begin(), list->end());
    const Uuid child = open_child(h, *step.linked_protocol_id);
    // The new frame goes to the end, because descend_to_leaf and find_leaf take the last frame as
    // the running one. Index 0 and the child just opened belong together: the frame names the
    // session that works on the item at its index.
    h.frames.push_back({step.step_id, *step.iter_source_slot, std::move(items), 0, child});
    h.frames_changed = true;
    return NextOf{child};
  }

  Outcome step(const Complete& a) {
    auto& h = held(a.session_id);
    // Counts this session's own response rows, skipped ones included, not those of its children.
    // The number is used only for the closing turn of a root.
    const std::int64_t answered =
        h.opened ? 0
                 : db_.exec("SELECT COUNT(*) FROM protocol_session_responses WHERE session_id = $1",
                            {pg::uuid(a.session_id)})
                       .one()
                       .get<std::int64_t>(0);
    // A session without a row needs no UPDATE: the status and empty cursor set below go into its
    // insert.
    if (h.stored)
      db_.exec(
          "UPDATE protocol_sessions SET status = 'completed', current_step_id = NULL, updated_at = now() "
          "WHERE session_id = $1",
          {pg::uuid(a.session_id)});
    h.session.status = mp::ProtocolSessionStatus::Completed;
    h.session.current_step_id.reset();
    if (!h.session.parent_session_id) {
      const auto name = load_protocol(db_, h.session.protocol_id).name;
      return ProtocolTurn{CompleteTurn{name, a.session_id, steps_of(h.session.protocol_id).size(),
                                       static_cast<std::uint64_t>(answered)}};
    }
    // Copied out first, because retire moves or erases the session that `h` refers to.
    const Uuid parent_id = *h.session.parent_session_id;
    retire(a.session_id);

    auto& parent = held(parent_id);
    auto frame = std::find_if(parent.frames.begin(), parent.frames.end(),
                              [&](const LoopFrame& f) { return f.child_session_id == a.session_id; });
    if (frame == parent.frames.end())
      throw AppError::internal("child session completed but no matching frame on parent loop_stack");
    // With three items the index goes 0, 1, 2 as children finish; the third completion makes it 3,
    // which no longer lies inside the list, so the loop ends.
    frame->index += 1;
    parent.frames_changed = true;
    const auto& parent_steps = steps_of(parent.session.protocol_id);
    if (frame->index < frame->items.size()) {
      auto loop_step = position_of(parent_steps, frame->step_id);
      if (!loop_step) throw pg::Error::row_not_found();
      const auto& linked = parent_steps[*loop_step].linked_protocol_id;
      if (!linked) throw AppError::internal("for_each step lost its linked_protocol_id");
      // `frame` is still valid here: open_child adds to the session map and leaves the parent's
      // frames alone.
      frame->child_session_id = open_child(parent, *linked);
      return NextOf{frame->child_session_id};
    }
    // Taken before the erase, after which `frame` may not be read.
    const Uuid step_id = frame->step_id;
    parent.frames.erase(frame);
    auto position = position_of(parent_steps, step_id);
    if (!position) throw AppError::internal("for_each step disappeared from parent protocol mid-loop");
    // Continues behind the for_each step, not on it: the frame is gone, so a NextOf on the parent
    // would start the same loop again.
    return AdvanceFrom{parent_id, *position};
  }

  pg::Connection& db_;
  std::map<Uuid, Held> sessions_;
  std::vector<Held> finished_;  // opened, completed and retired, rows not written yet
  std::uint64_t opened_count_ = 0;
  std::map<Uuid, std::vector<mp::ProtocolStep>> steps_;      // by protocol, in sort order
  std::map<Uuid, std::vector<mp::ProtocolPrompt>> prompts_;  // by step, in sort order
};

}  // namespace

// The caller must hold the walk's lock and commit afterwards. A new Walker is made for each call
// and reads from the database, so answers, context and cursor changed by the caller must be
// written before it runs.
ProtocolTurn next_turn_for(pg::Connection& db, const Uuid& session_id) {
  return Walker(db).run(Walker::NextOf{session_id});
}

// Accepts the id of any session of a walk, not just the root, and makes no check of the owner. An
// unknown id raises row_not_found before anything is walked.
ProtocolTurn next_turn_for(pg::Pool& pool, const Uuid& session_id) {
  auto tx = pool.begin();
  if (!lock_walk(tx.connection(), session_id)) throw pg::Error::row_not_found();
  auto turn = next_turn_for(tx.connection(), session_id);
  tx.commit();
  return turn;
}

// Climbs the parent links with a growing depth and locks the one row at the top: for a session two
// loops deep that is depth 2. Children of the same walk lead to the same row, so operations on
// them wait for each other. The status returned is the root's, not that of the session asked for;
// an unknown id locks nothing and gives no value.
std::optional<mp::ProtocolSessionStatus> lock_walk(pg::Connection& db, const Uuid& session_id) {
  auto row =
      db.exec(
            "SELECT status::text FROM protocol_sessions WHERE session_id = (WITH RECURSIVE up AS (SELECT "
            "session_id, parent_session_id, 0 AS depth FROM protocol_sessions WHERE session_id = $1 UNION "
            "ALL SELECT p.session_id, p.parent_session_id, up.depth + 1 FROM protocol_sessions p JOIN up ON "
            "p.session_id = up.parent_session_id) SELECT session_id FROM up ORDER BY depth DESC LIMIT 1) FOR "
            "UPDATE",
            {pg::uuid(session_id)})
          .maybe_one();
  if (!row) return std::nullopt;
  return mp::session_status_of(row->get<std::string>(0));
}

// Follows the last frame of each level down through the view. If the child it names is not in the
// view, the search ends at the session that named it. The result is a reference into `view`, which
// must stay alive.
const mp::ProtocolSessionGraphView& find_leaf(const mp::ProtocolSessionGraphView& view) {
  auto frames = loop_stack_of(view);
  if (frames.empty()) return view;
  const Uuid& child = frames.back().child_session_id;
  for (const auto& c : view.child_sessions)
    if (c.session_id == child) return find_leaf(c);
  return view;
}

std::optional<Uuid> current_prompt(pg::Connection& db, const Uuid& agent_session_id, const Uuid& user_id) {
  auto root = get_active_session(db, agent_session_id, user_id);
  if (!root) return std::nullopt;
  auto leaf = descend_to_leaf(db, std::move(*root));
  if (!leaf.current_step_id) return std::nullopt;
  auto prompts = list_prompts(db, *leaf.current_step_id);
  if (prompts.empty()) return std::nullopt;
  // Chooses as submit_answer does, down to the first prompt when nothing is open, so the id can be
  // handed back there as `expected_prompt`. No lock is taken, so the walk may move in between,
  // which submit_answer then reports as a conflict.
  const auto* target = first_needing_answer(prompts, answer_sets(db, leaf.session_id));
  return (target ? *target : prompts.front()).prompt_id;
}

ProtocolTurn submit_answer(pg::Pool& pool, const Uuid& user_id, const Uuid& agent_session_id,
                           const bj::value& answer, const std::optional<Uuid>& expected_prompt) {
  auto tx = pool.begin();
  auto& db = tx.connection();
  // The root row stays locked until the commit: answers to one walk take turns.
  auto row =
      db.exec(fmt::format("SELECT {} FROM protocol_sessions WHERE agent_session_id = $1 AND user_id = $2 "
                          "AND status = 'in_progress' LIMIT 1 FOR UPDATE",
                          mp::kSessionColumns),
              {pg::uuid(agent_session_id), pg::uuid(user_id)})
          .maybe_one();
  if (!row) throw AppError::bad_request(kNoActiveSessionText);
  auto root = mp::ProtocolSession::from_row(*row);
  // The answer goes to the innermost running session, although the lock is on the root.
  auto leaf = descend_to_leaf(db, std::move(root));
  if (!leaf.current_step_id) throw AppError::internal("session has no current_step_id while in_progress");
  auto prompts = list_prompts(db, *leaf.current_step_id);
  if (prompts.empty()) throw AppError::internal("current step has no prompts (cursor desync)");
  const auto* target = first_needing_answer(prompts, answer_sets(db, leaf.session_id));
  // With no open prompt on the step, as after a jump back to an answered one, the answer replaces
  // that of the first prompt.
  if (!target) target = &prompts.front();
  // Guards against an answer meant for a prompt the walk has left: it is refused instead of being
  // stored under the new one. Without an expected prompt the answer goes to whatever is current.
  if (expected_prompt && target->prompt_id != *expected_prompt) throw AppError::conflict(kPromptMovedText);
  // Throws on an answer of the wrong form before the first write.
  auto text = validate_and_serialize_answer(*target, answer);
  // A second answer overwrites the row of the first. Clearing is_stale is what stops the prompt
  // from being asked again, and the new created_at moves the answer to its new place in lists
  // sorted by time.
  db.exec(
      "INSERT INTO protocol_session_responses (session_id, prompt_id, response_content, response_source, "
      "is_skipped) VALUES ($1, $2, $3, 'user', false) ON CONFLICT (session_id, prompt_id) DO UPDATE SET "
      "response_content = EXCLUDED.response_content, response_source = EXCLUDED.response_source, is_skipped "
      "= "
      "EXCLUDED.is_skipped, is_stale = FALSE, created_at = now()",
      {pg::uuid(leaf.session_id), pg::uuid(target->prompt_id), pg::text(text)});
  // The slot is kept in the leaf's own context, under its normalized name. The `||` replaces that
  // key and leaves the other slots as they are. It takes the typed value, not the stored text,
  // because a for_each step needs a real array.
  if (auto slot = mp::normalize_slot(target->slot_name)) {
    db.exec(
        "UPDATE protocol_sessions SET session_context = COALESCE(session_context, '{}'::jsonb) || "
        "jsonb_build_object($2::text, $3::jsonb), updated_at = now() WHERE session_id = $1",
        {pg::uuid(leaf.session_id), pg::text(*slot),
         pg::jsonb(platform::json::to_string(typed_slot_value(*target, answer)))});
  }
  // Runs after both writes, as the walk decides by the stored response and a following for_each
  // step reads the stored slot.
  auto turn = next_turn_for(db, leaf.session_id);
  tx.commit();
  return turn;
}

// If the root's last frame names child A and A's last frame names B, whose stack is empty, the
// result is B. Costs one query per level, and a session without a running loop comes back
// unchanged.
mp::ProtocolSession descend_to_leaf(pg::Connection& db, mp::ProtocolSession session) {
  for (auto frames = read_loop_stack(session); !frames.empty(); frames = read_loop_stack(session))
    session = load_session(db, frames.back().child_session_id);
  return session;
}

// Checks the answer against the prompt's type and returns the text for response_content; it throws
// a bad request if the form is wrong. An optional free text may be empty, and the cursor reminder
// then shows it as "(skipped)". Optional does not mean that null is accepted: the type check comes
// first.
std::string validate_and_serialize_answer(const mp::ProtocolPrompt& prompt, const bj::value& answer) {
  const bool required = !prompt.is_optional;
  switch (prompt.prompt_type) {
    case mp::ProtocolPromptType::FreeText: {
      if (!answer.is_string()) throw AppError::bad_request("expected a string answer");
      auto text = mp::trim_white_space(answer.get_string());
      if (text.empty() && required) throw AppError::bad_request("answer is empty but the prompt is required");
      return std::string(text);
    }
    case mp::ProtocolPromptType::YesNo: {
      if (answer.is_bool()) return answer.get_bool() ? "yes" : "no";
      if (!answer.is_string()) throw AppError::bad_request("yes/no prompt expects a boolean or 'yes'/'no'");
      // " Yes " and "1" both end up stored as "yes". An empty text is refused here even for an
      // optional prompt, as it is neither of the two answers.
      auto lowered = ascii_lower(mp::trim_white_space(answer.get_string()));
      if (auto v = yes_no_of(lowered)) return *v ? "yes" : "no";
      throw AppError::bad_request("yes/no prompt expects true/false (or 'yes'/'no'); got " +
                                  escaped_quote(lowered));
    }
    case mp::ProtocolPromptType::List: {
      std::vector<std::string> items;
      // A single text is split, so "a, b" gives the same stored list as the array of "a" and "b".
      if (answer.is_string()) {
        items = list_items_of(answer.get_string());
      } else if (answer.is_array()) {
        for (const auto& e : answer.get_array()) {
          if (!e.is_string()) throw AppError::bad_request("list prompt expects an array of strings");
          items.emplace_back(mp::trim_white_space(e.get_string()));
        }
      } else {
        throw AppError::bad_request("list prompt expects an array of strings");
      }
      if (items.empty() && required)
        throw AppError::bad_request("list answer is empty but the prompt is required");
      // The same limit that a for_each step sets for its slot, so a list accepted here is not
      // refused later when a loop runs over it.
      if (items.size() > kMaxSlotItems)
        throw AppError::bad_request(
            fmt::format("list answer has {} items; a list holds at most {}", items.size(), kMaxSlotItems));
      return platform::json::to_string(bj::value(string_array(items)));
    }
    case mp::ProtocolPromptType::Scale: {
      // A whole number within the signed 64-bit range; 4.0 is not one.
      std::int64_t v = 0;
      // Boost.JSON can hold the same whole number as signed or unsigned, so both are taken. The
      // unsigned one is compared with the signed maximum first, since the cast would otherwise
      // turn a large value negative.
      if (answer.is_int64())
        v = answer.get_int64();
      else if (answer.is_uint64() && answer.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        v = static_cast<std::int64_t>(answer.get_uint64());
      else
        throw AppError::bad_request("scale prompt expects an integer");
      // These defaults must match the ones from_prompt prints. Without bounds 5 is accepted and 6
      // is refused; both ends belong to the range.
      const std::int64_t lo = prompt.scale_min.value_or(1), hi = prompt.scale_max.value_or(5);
      if (v < lo || v > hi)
        throw AppError::bad_request(fmt::format("scale answer {} is outside [{}, {}]", v, lo, hi));
      return std::to_string(v);
    }
    case mp::ProtocolPromptType::ScoreMatrix: {
      if (!answer.is_object())
        throw AppError::bad_request("score-matrix prompt expects an object mapping items to scores");
      const auto& object = answer.get_object();
      std::vector<const bj::key_value_pair*> members;
      for (const auto& kv : object) members.push_back(&kv);
      // Sorted so that, with several wrong entries, the error names the first by key, whatever
      // order the caller sent. The stored text comes from `answer` itself and is not affected by
      // this order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      for (const auto* kv : members)
        if (!kv->value().is_number())
          throw AppError::bad_request("score-matrix entry " + escaped_quote(kv->key()) +
                                      " must be numeric, got " + platform::json::to_string(kv->value()));
      if (members.empty() && required)
        throw AppError::bad_request("score-matrix answer is empty but the prompt is required");
      return platform::json::to_string(answer);
    }
  }
  throw AppError::internal("unknown prompt type");
}

// The value for the session context, in a form later steps can use: "Yes" is stored as the text
// "yes" but becomes true here, and "a, b" becomes an array of two strings that a for_each step can
// loop over. It expects an answer that validate_and_serialize_answer has accepted; the fallbacks,
// such as false for an unknown word or an empty array, do not come up after that check.
bj::value typed_slot_value(const mp::ProtocolPrompt& prompt, const bj::value& answer) {
  switch (prompt.prompt_type) {
    case mp::ProtocolPromptType::FreeText:
      if (answer.is_string()) return bj::string(mp::trim_white_space(answer.get_string()));
      return bj::string(platform::json::to_string(answer));
    case mp::ProtocolPromptType::YesNo:
      if (answer.is_string())
        return yes_no_of(ascii_lower(mp::trim_white_space(answer.get_string()))).value_or(false);
      return answer;
    case mp::ProtocolPromptType::List:
      if (answer.is_string()) return string_array(list_items_of(answer.get_string()));
      if (answer.is_array()) return answer;
      return bj::array();
    case mp::ProtocolPromptType::Scale:
    case mp::ProtocolPromptType::ScoreMatrix:
      return answer;
  }
  return answer;
}

std::vector<LoopFrame> read_loop_stack(const mp::ProtocolSession& session) {
  return frames_of(session.loop_stack);
}

std::vector<LoopFrame> loop_stack_of(const mp::ProtocolSessionGraphView& view) {
  return frames_of(view.loop_stack);
}

// Replaces the whole stack, so the caller must hold the walk's lock and pass the complete list of
// frames, not just the changed one.
void write_loop_stack(pg::Connection& db, const Uuid& session_id, const std::vector<LoopFrame>& frames) {
  db.exec("UPDATE protocol_sessions SET loop_stack = $2, updated_at = now() WHERE session_id = $1",
          {pg::uuid(session_id), pg::jsonb(platform::json::to_string(frames))});
}

// Inserts the child at once, unlike the Walker, which queues its rows, and returns the row as
// stored. It does not touch the parent's loop stack: the caller has to add a frame with the
// child's id, because completing a child that no frame names is an internal error.
mp::ProtocolSession open_child_session(pg::Connection& db, const mp::ProtocolSession& parent,
                                       const Uuid& linked_protocol_id) {
  auto steps = list_steps(db, linked_protocol_id);
  if (steps.empty()) throw AppError::bad_request(kEmptyChildText);
  // The doubled braces come out as a plain {} in the SQL, as fmt would read a single pair as a
  // placeholder.
  return mp::ProtocolSession::from_row(
      db.exec(fmt::format(
                  "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, status, "
                  "agent_session_id, parent_session_id, session_context, loop_stack) VALUES ($1, $2, $3, "
                  "'in_progress', NULL, $4, '{{}}'::jsonb, '[]'::jsonb) RETURNING {}",
                  mp::kSessionColumns),
              {pg::uuid(linked_protocol_id), pg::uuid(parent.user_id), pg::uuid(steps.front().step_id),
               pg::uuid(parent.session_id)})
          .one());
}

// The same climb as the Walker's loop_context, but from stored rows, with one query per level. It
// gives the state as last written, so it must not be used for frames that a running Walker has
// changed and not flushed.
std::optional<LoopContext> innermost_loop_context(pg::Connection& db, const mp::ProtocolSession& session) {
  if (!session.parent_session_id) return std::nullopt;
  Uuid child = session.session_id;
  std::optional<Uuid> parent_id = session.parent_session_id;
  while (parent_id) {
    auto parent = load_session(db, *parent_id);
    for (const auto& f : read_loop_stack(parent)) {
      if (f.child_session_id != child) continue;
      return LoopContext{f.source_slot, f.index < f.items.size() ? f.items[f.index] : bj::value(nullptr),
                         f.index + 1, f.items.size()};
    }
    child = parent.session_id;
    parent_id = parent.parent_session_id;
  }
  return std::nullopt;
}

// Looks for the frame that names exactly `session_id`, first in this view's own stack and then
// depth-first in its children. The frame comes back as a copy and does not depend on the view
// afterwards.
std::optional<LoopFrame> find_innermost_frame_for(const mp::ProtocolSessionGraphView& view,
                                                  const Uuid& session_id) {
  for (const auto& f : loop_stack_of(view))
    if (f.child_session_id == session_id) return f;
  for (const auto& child : view.child_sessions)
    if (auto f = find_innermost_frame_for(child, session_id)) return f;
  return std::nullopt;
}

namespace {

struct TreeResponse {
  Uuid prompt_id;
  std::string content;
  mp::ProtocolResponseSource source;
  platform::json::Timestamp created_at;
  bool is_stale;
};

// What the view of a session tree is made of, read with one statement per table whatever the
// size of the tree: loops leave a child session per iteration behind.
struct TreeRows {
  std::map<Uuid, std::vector<mp::ProtocolSession>> children;  // by parent, oldest first
  // Holds the names of linked protocols too, even if no session in the tree runs them.
  std::map<Uuid, std::string> protocol_names;
  std::map<Uuid, std::vector<mp::ProtocolStep>> steps;      // by protocol, in sort order
  std::map<Uuid, std::vector<mp::ProtocolPrompt>> prompts;  // by step, in sort order
  std::map<Uuid, std::vector<TreeResponse>> responses;      // by session, oldest first
};

template <class T>
void add_unique(std::vector<Uuid>& ids, const T& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// `running_only`: only the sessions in progress below the root, the path to the walk's leaf,
// without the iterations a loop left behind.
TreeRows read_tree(pg::Connection& db, const mp::ProtocolSession& root, bool running_only = false) {
  TreeRows rows;
  std::vector<Uuid> sessions{root.session_id};
  std::vector<Uuid> protocols{root.protocol_id};
  // The filter is applied both to the root's children and to each level below, so a session under
  // a finished one is not reached either.
  const char* running = running_only ? " AND status = 'in_progress'" : "";
  for (const auto& row :
       db.exec(fmt::format(
                   "WITH RECURSIVE tree AS (SELECT session_id FROM protocol_sessions WHERE "
                   "parent_session_id = $1{1} UNION SELECT s.session_id FROM protocol_sessions s JOIN tree t "
                   "ON s.parent_session_id = t.session_id{2}) SELECT {0} FROM protocol_sessions WHERE "
                   "session_id IN (SELECT session_id FROM tree) ORDER BY created_at ASC",
                   mp::kSessionColumns, running, running_only ? " AND s.status = 'in_progress'" : ""),
               {pg::uuid(root.session_id)})) {
    auto child = mp::ProtocolSession::from_row(row);
    sessions.push_back(child.session_id);
    add_unique(protocols, child.protocol_id);
    // The parent id is present on these rows because the query finds them through that column.
    // Rows arrive sorted by created_at, so each parent's list is in that order without a sort
    // here.
    rows.children[*child.parent_session_id].push_back(std::move(child));
  }

  std::vector<Uuid> steps;
  // Starts as the protocols that have sessions and grows by those the steps link to: a for_each
  // step shows the name of its child protocol before any iteration exists.
  std::vector<Uuid> named = protocols;
  for (const auto& row :
       db.exec(fmt::format("SELECT {} FROM protocol_steps WHERE protocol_id = ANY($1) ORDER "
                           "BY sort_order ASC",
                           mp::kStepColumns),
               {pg::uuid_array(protocols)})) {
    auto step = mp::ProtocolStep::from_row(row);
    steps.push_back(step.step_id);
    if (step.linked_protocol_id) add_unique(named, *step.linked_protocol_id);
    rows.steps[step.protocol_id].push_back(std::move(step));
  }
  for (const auto& row : db.exec("SELECT protocol_id, name FROM protocols WHERE protocol_id = ANY($1)",
                                 {pg::uuid_array(named)}))
    rows.protocol_names.emplace(row.get<Uuid>(0), row.get<std::string>(1));
  if (!steps.empty())
    for (const auto& row :
         db.exec(fmt::format("SELECT {} FROM protocol_prompts WHERE step_id = ANY($1) ORDER BY "
                             "sort_order ASC",
                             mp::kPromptColumns),
                 {pg::uuid_array(steps)})) {
      auto prompt = mp::ProtocolPrompt::from_row(row);
      rows.prompts[prompt.step_id].push_back(std::move(prompt));
    }
  for (const auto& row :
       db.exec("SELECT session_id, prompt_id, response_content, response_source::text AS response_source, "
               "created_at, is_stale FROM protocol_session_responses WHERE session_id = ANY($1) AND "
               "prompt_id IS NOT NULL ORDER BY created_at ASC",
               {pg::uuid_array(sessions)}))
    rows.responses[row.get<Uuid>(0)].push_back({row.get<Uuid>(1), row.get<std::string>(2),
                                                mp::response_source_of(row.get<std::string>(3)),
                                                row.get<platform::json::Timestamp>(4), row.get<bool>(5)});
  return rows;
}

// Builds the view of one session and calls itself for its children; it reads no database, so the
// cost in queries is fixed by read_tree. The recursion goes as deep as sessions are nested, not as
// far as a loop has items.
mp::ProtocolSessionGraphView tree_view(const TreeRows& rows, const mp::ProtocolSession& session) {
  // Static because `listed` returns a reference: a local empty list made inside the lambda would
  // be gone when the caller reads it.
  static const std::vector<mp::ProtocolStep> kNoSteps;
  static const std::vector<mp::ProtocolPrompt> kNoPrompts;
  static const std::vector<TreeResponse> kNoResponses;
  auto listed = [](const auto& map, const Uuid& id, const auto& none) -> const auto& {
    auto it = map.find(id);
    return it == map.end() ? none : it->second;
  };

  mp::ProtocolSessionGraphView view;
  view.session_id = session.session_id;
  view.protocol_id = session.protocol_id;
  auto name = rows.protocol_names.find(session.protocol_id);
  // The name of a session's own protocol is required, while a linked protocol without one merely
  // leaves the name out of the step.
  if (name == rows.protocol_names.end()) throw pg::Error::row_not_found();
  view.protocol_name = name->second;
  view.status = session.status;
  view.current_step_id = session.current_step_id;
  view.session_context = session.session_context;
  view.loop_stack = session.loop_stack;
  const auto& responses = listed(rows.responses, session.session_id, kNoResponses);
  auto response_for = [&](const Uuid& prompt_id) -> const TreeResponse* {
    for (const auto& r : responses)
      if (r.prompt_id == prompt_id) return &r;
    return nullptr;
  };

  for (const auto& step : listed(rows.steps, session.protocol_id, kNoSteps)) {
    mp::SessionStepView s;
    s.step_id = step.step_id;
    s.step_name = step.step_name;
    s.step_description = step.step_description;
    s.sort_order = step.sort_order;
    s.step_kind = step.step_kind;
    s.is_optional = step.is_optional;
    s.output_entity_hint = step.output_entity_hint;
    s.iter_source_slot = step.iter_source_slot;
    s.linked_protocol_id = step.linked_protocol_id;
    s.depends_on_step_id = step.depends_on_step_id;
    s.is_current = session.current_step_id && *session.current_step_id == step.step_id;
    // A linked protocol that cannot be read shows the step without the name.
    if (step.linked_protocol_id)
      if (auto linked = rows.protocol_names.find(*step.linked_protocol_id);
          linked != rows.protocol_names.end())
        s.linked_protocol_name = linked->second;
    bool any_answered = false, required_open = false;
    for (const auto& prompt : listed(rows.prompts, step.step_id, kNoPrompts)) {
      mp::SessionPromptView p;
      p.prompt_id = prompt.prompt_id;
      p.prompt_text = prompt.prompt_text;
      p.prompt_type = prompt.prompt_type;
      p.sort_order = prompt.sort_order;
      p.is_optional = prompt.is_optional;
      p.slot_name = prompt.slot_name;
      if (const auto* r = response_for(prompt.prompt_id)) {
        p.answer = r->content;
        p.response_source = r->source;
        p.answered_at = r->created_at;
        p.is_stale = r->is_stale;
        any_answered = true;
      } else if (!prompt.is_optional) {
        required_open = true;
      }
      s.prompts.push_back(std::move(p));
    }
    // A step without prompts counts as completed. With required A answered, the step is completed
    // if open B is optional and in progress if B is required. If nothing is answered it has not
    // started, even when its prompts are all optional. Stale and skipped responses count as
    // answered here.
    if (s.prompts.empty() || (any_answered && !required_open))
      s.status = mp::SessionStepStatus::Completed;
    else
      s.status = any_answered ? mp::SessionStepStatus::InProgress : mp::SessionStepStatus::NotStarted;
    view.steps.push_back(std::move(s));
  }

  if (auto children = rows.children.find(session.session_id); children != rows.children.end())
    for (const auto& child : children->second) view.child_sessions.push_back(tree_view(rows, child));
  return view;
}

}  // namespace

mp::ProtocolSessionGraphView build_session_view(pg::Connection& db, const mp::ProtocolSession& session) {
  return tree_view(read_tree(db, session), session);
}

std::optional<mp::ProtocolSessionGraphView> get_active_session_view(pg::Connection& db,
                                                                    const Uuid& agent_session_id,
                                                                    const Uuid& user_id) {
  auto session = get_active_session(db, agent_session_id, user_id);
  if (!session) return std::nullopt;
  return build_session_view(db, *session);
}

std::optional<std::string> active_cursor_reminder(pg::Connection& db, const Uuid& agent_session_id,
                                                  const Uuid& user_id) {
  auto session = get_active_session(db, agent_session_id, user_id);
  if (!session) return std::nullopt;
  return build_cursor_reminder(tree_view(read_tree(db, *session, true), *session));
}

// Works on the view alone and reads nothing. No text comes back when there is no walk in progress,
// the leaf has no cursor, or the cursor's step has no prompts to ask.
std::optional<std::string> build_cursor_reminder(const std::optional<mp::ProtocolSessionGraphView>& view) {
  if (!view || view->status != mp::ProtocolSessionStatus::InProgress) return std::nullopt;
  const auto& leaf = find_leaf(*view);
  if (!leaf.current_step_id) return std::nullopt;
  auto current = std::find_if(leaf.steps.begin(), leaf.steps.end(), [&](const mp::SessionStepView& s) {
    return s.step_id == *leaf.current_step_id;
  });
  if (current == leaf.steps.end() || current->prompts.empty()) return std::nullopt;
  // Must choose as first_needing_answer does, with the same fallback to the first prompt;
  // otherwise the reminder would have the agent ask one prompt while submit_answer stores the
  // reply under another.
  auto prompt = std::find_if(current->prompts.begin(), current->prompts.end(),
                             [](const mp::SessionPromptView& p) { return !p.answer || p.is_stale; });
  if (prompt == current->prompts.end()) prompt = current->prompts.begin();

  // Derived from sort_order, so a step with sort_order 2 is printed as step 3. The value is
  // widened before 1 is added, so the largest 32-bit order does not overflow.
  auto step_number = [](const mp::SessionStepView& s) { return static_cast<std::int64_t>(s.sort_order) + 1; };
  std::string text;
  // Only a leaf below the root is inside a loop. A frame with index 1 over three items in slot
  // `tags` gives "Inside iteration 2 of 3 over `tags`."
  if (leaf.session_id != view->session_id) {
    if (auto frame = find_innermost_frame_for(*view, leaf.session_id))
      text += fmt::format("Inside iteration {} of {} over `{}`.\n", frame->index + 1, frame->items.size(),
                          frame->source_slot);
  }
  text += fmt::format("Active protocol: \"{}\". Cursor on step {}/{}: {}.\n", leaf.protocol_name,
                      step_number(*current), leaf.steps.size(), current->step_name);
  text += fmt::format("Current prompt to ask the user verbatim: \"{}\"\n", prompt->prompt_text);
  text += fmt::format("Expected answer type: {}.\n", type_label(prompt->prompt_type));

  std::string lines;
  for (const auto& step : leaf.steps) {
    for (const auto& p : step.prompts) {
      // The prompt being asked is left out by its address, so its old stale answer is not listed
      // beside the request for a new one. Other stale answers are listed and marked.
      if (!p.answer || &p == &*prompt) continue;
      std::string answer;
      if (p.answer->empty()) {
        answer = "(skipped)";
      } else {
        // Counts characters, not bytes: an answer of exactly 160 code points is shown whole, and
        // one of 161 is cut to 160 and gets an ellipsis.
        auto [head, cut] = cut_code_points(*p.answer, 160);
        answer = std::string(head) + (cut ? "…" : "");
      }
      const char* stale = p.is_stale ? " [stale, awaiting re-answer]" : "";
      // The step name is enough to identify an answer if the step has one prompt; with several,
      // the prompt text is added to tell them apart.
      if (step.prompts.size() == 1)
        lines += fmt::format("- Step {} \"{}\": {}{}\n", step_number(step), step.step_name, answer, stale);
      else
        lines += fmt::format("- Step {} \"{}\" — {}: {}{}\n", step_number(step), step.step_name,
                             p.prompt_text, answer, stale);
    }
  }
  if (!lines.empty())
    text += "\nAnswers so far (canonical — supersede any conflicting message history):\n" + lines;
  text +=
      "\nAsk this prompt to the user word-for-word (or, for internal_reasoning / expected_output steps, "
      "produce the "
      "answer yourself). Call `submit_protocol_answer` with the answer in the expected type. Do not continue "
      "the "
      "walk from your earlier message history — this reminder supersedes it.";
  return text;
}

bool abort_walk(pg::Pool& pool, const Uuid& user_id, const Uuid& agent_session_id) {
  auto tx = pool.begin();
  auto& db = tx.connection();
  auto root =
      db.exec(
            "SELECT session_id FROM protocol_sessions WHERE agent_session_id = $1 AND user_id = $2 AND "
            "status = 'in_progress' LIMIT 1 FOR UPDATE",
            {pg::uuid(agent_session_id), pg::uuid(user_id)})
          .maybe_one();
  if (!root) return false;
  // Goes through the whole tree but changes only sessions still in progress, so iterations that
  // were completed keep their status.
  db.exec(
      "WITH RECURSIVE tree AS (SELECT $1::uuid AS session_id UNION ALL SELECT s.session_id FROM "
      "protocol_sessions s JOIN tree t ON s.parent_session_id = t.session_id) UPDATE protocol_sessions SET "
      "status = 'abandoned', updated_at = now() WHERE session_id IN (SELECT session_id FROM tree) AND status "
      "= "
      "'in_progress'",
      {pg::uuid(root->get<Uuid>(0))});
  tx.commit();
  return true;
}

// Starts from the user's running sessions of the protocol and climbs to their roots, so a walk is
// found even if it runs the protocol only as a child of a loop. UNION merges children that share a
// parent. The roots are locked in order of their ids, so two callers cannot each wait for a row
// the other holds. Pass the result to abandon_walks in the same transaction.
std::vector<Uuid> lock_walks_running(pg::Connection& db, const Uuid& user_id, const Uuid& protocol_id) {
  std::vector<Uuid> roots;
  for (const auto& row :
       db.exec("WITH RECURSIVE up AS (SELECT session_id, parent_session_id FROM protocol_sessions WHERE "
               "protocol_id = "
               "$1 AND user_id = $2 AND status = 'in_progress' UNION SELECT p.session_id, "
               "p.parent_session_id FROM "
               "protocol_sessions p JOIN up ON p.session_id = up.parent_session_id) SELECT session_id FROM "
               "protocol_sessions WHERE session_id IN (SELECT session_id FROM up WHERE parent_session_id IS "
               "NULL) "
               "ORDER BY session_id FOR UPDATE",
               {pg::uuid(protocol_id), pg::uuid(user_id)}))
    roots.push_back(row.get<Uuid>(0));
  return roots;
}

// Expects roots that the caller has locked in this transaction. It abandons the running sessions
// of the whole tree, those on other protocols included, and leaves completed ones alone.
void abandon_walks(pg::Connection& db, const std::vector<Uuid>& roots) {
  if (roots.empty()) return;
  db.exec(
      "WITH RECURSIVE tree AS (SELECT unnest($1::uuid[]) AS session_id UNION ALL SELECT s.session_id FROM "
      "protocol_sessions s JOIN tree t ON s.parent_session_id = t.session_id) UPDATE protocol_sessions SET "
      "status = 'abandoned', updated_at = now() WHERE session_id IN (SELECT session_id FROM tree) AND status "
      "= "
      "'in_progress'",
      {pg::uuid_array(roots)});
}

void set_cursor(pg::Pool& pool, const Uuid& user_id, const Uuid& session_id, const Uuid& step_id) {
  auto tx = pool.begin();
  auto& db = tx.connection();
  auto session =
      session_for_steering(db, user_id, session_id, "Cannot move cursor on a non-in-progress session",
                           "Cannot move cursor while a ForEach loop is active on this session. Jump "
                           "within the active child session, or abort first.");
  auto target = db.exec("SELECT sort_order FROM protocol_steps WHERE step_id = $1 AND protocol_id = $2",
                        {pg::uuid(step_id), pg::uuid(session.protocol_id)})
                    .maybe_one();
  // Only steps of this session's own protocol are accepted, since a cursor elsewhere would make
  // the next walk operation fail.
  if (!target) throw AppError::bad_request("step_id is not part of this session's protocol");
  const auto target_order = target->get<std::int32_t>(0);
  bool backward = false;
  if (session.current_step_id) {
    auto current = db.exec("SELECT sort_order FROM protocol_steps WHERE step_id = $1",
                           {pg::uuid(*session.current_step_id)})
                       .maybe_one();
    // A jump from sort_order 3 to 1 is backward; one to the same or a later step is not, and
    // leaves the answers as they are. If the current step cannot be found the jump counts as
    // forward.
    backward = current && target_order < current->get<std::int32_t>(0);
  }
  if (backward) {
    std::vector<dag::DagNode> nodes;
    for (const auto& step : list_steps(db, session.protocol_id))
      nodes.push_back({step.step_id, step.sort_order, step.depends_on_step_id, step.protocol_id});
    // Going back means the answer to the target may change, so the steps that build on it,
    // directly or through others, must be asked again. Independent steps between the two positions
    // keep their answers.
    auto dependents = dag::transitively_dependent(nodes, step_id);
    if (dependents.error)
      throw AppError::internal("DAG resolver failed on protocol " + session.protocol_id.str() + ": " +
                               dag::debug_text(*dependents.error));
    if (!dependents.steps.empty()) {
      // Marks the responses instead of deleting them: the old text stays visible in the views and
      // the reminder, while prompt_needs_answer makes the walk stop at the prompt again. Responses
      // in child sessions are not touched.
      db.exec(
          "UPDATE protocol_session_responses SET is_stale = TRUE WHERE session_id = $1 AND prompt_id IN "
          "(SELECT prompt_id FROM protocol_prompts WHERE step_id = ANY($2))",
          {pg::uuid(session_id), pg::uuid_array(dependents.steps)});
      // Slots are stored under their trimmed names, so the names are trimmed before removal.
      std::vector<std::string> slots;
      // The slots filled by stale answers go as well, or a later for_each step could loop over a
      // list that is due to be answered again. A new answer fills its slot again through
      // submit_answer.
      for (const auto& row :
           db.exec("SELECT DISTINCT slot_name FROM protocol_prompts WHERE step_id = ANY($1) "
                   "AND slot_name IS NOT NULL",
                   {pg::uuid_array(dependents.steps)}))
        if (auto slot = mp::normalize_slot(row.get<std::string>(0))) slots.push_back(std::move(*slot));
      if (!slots.empty())
        db.exec(
            "UPDATE protocol_sessions SET session_context = session_context - $2::text[], updated_at = now() "
            "WHERE session_id = $1",
            {pg::uuid(session_id), pg::text_array(slots)});
    }
  }
  // A target with prompts keeps the cursor even if they have fresh answers, so the next submitted
  // answer can replace the first of them.
  db.exec("UPDATE protocol_sessions SET current_step_id = $2, updated_at = now() WHERE session_id = $1",
          {pg::uuid(session_id), pg::uuid(step_id)});
  // A step without prompts (a for_each step, an empty step) puts nothing to the agent, so an answer
  // could find no prompt under the cursor: the walk settles on its next prompt at once, entering the
  // loop of a for_each step again.
  if (list_prompts(db, step_id).empty()) next_turn_for(db, session_id);
  tx.commit();
}

void skip_step(pg::Pool& pool, const Uuid& user_id, const Uuid& session_id) {
  auto tx = pool.begin();
  auto& db = tx.connection();
  auto session =
      session_for_steering(db, user_id, session_id, "Cannot skip on a non-in-progress session",
                           "Cannot skip while a ForEach loop is active on this session. Skip within "
                           "the active child session, or abort first.");
  if (!session.current_step_id) throw AppError::bad_request("Session has no current step to skip");
  // Gives the prompts of the step, required ones included, an empty response marked as skipped, so
  // that the walk no longer finds them open. A prompt that already has a response keeps it.
  db.exec(
      "INSERT INTO protocol_session_responses (session_id, prompt_id, response_content, response_source, "
      "is_skipped) SELECT $1, prompt_id, '', 'user', TRUE FROM protocol_prompts WHERE step_id = $2 ORDER BY "
      "sort_order ON CONFLICT (session_id, prompt_id) DO NOTHING",
      {pg::uuid(session_id), pg::uuid(*session.current_step_id)});
  // The walk moves on in the same transaction: a skip that cannot move on records nothing.
  next_turn_for(db, session_id);
  tx.commit();
}

AnsweredSummary answered_summary(pg::Connection& db, const Uuid& user_id, const Uuid& session_id) {
  auto owned =
      db.exec("SELECT EXISTS (SELECT 1 FROM protocol_sessions WHERE session_id = $1 AND user_id = $2)",
              {pg::uuid(session_id), pg::uuid(user_id)})
          .one()
          .get<bool>(0);
  // Another user's session and a missing one get the same reply, so the caller cannot tell them
  // apart. Checking this one session covers the tree, as children are opened with their parent's
  // user id.
  if (!owned) throw AppError::not_found("not found");
  AnsweredSummary summary;
  // Collects the answers of the session and its descendants in one list, oldest first, so answers
  // from loop iterations appear among those of the parent by time. Stale and skipped responses are
  // included, while a response whose prompt no longer exists drops out through the join.
  for (const auto& row : db.exec(
           "WITH RECURSIVE tree AS (SELECT session_id FROM protocol_sessions WHERE session_id = $1 UNION ALL "
           "SELECT "
           "s.session_id FROM protocol_sessions s JOIN tree t ON s.parent_session_id = t.session_id) SELECT "
           "p.prompt_id, st.step_name, p.prompt_text, r.response_content FROM protocol_session_responses r "
           "JOIN tree "
           "ON tree.session_id = r.session_id JOIN protocol_prompts p ON p.prompt_id = r.prompt_id JOIN "
           "protocol_steps "
           "st ON st.step_id = p.step_id ORDER BY r.created_at ASC",
           {pg::uuid(session_id)}))
    summary.answers.push_back(
        {row.get<std::optional<std::string>>(3), row.get<std::string>(2), row.get<std::string>(1)});
  return summary;
}

}  // namespace zarvo_backend::services::protocol_session_service
