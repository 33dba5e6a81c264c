// Protocol walks on a real database: the next turn and the forward cursor, typed answers and
// their slots, for-each loops run as child sessions (three items, nested loops, an empty slot,
// a child protocol without steps), the completion cascade, the session view and the cursor
// reminder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <latch>
#include <map>
#include <thread>

#include "error.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/protocols/protocol_service.hpp"
#include "services/protocols/protocol_session_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace mp = zarvo_backend::models::protocol;
namespace store = zarvo_backend::services::protocol_service;
namespace walk = zarvo_backend::services::protocol_session_service;
namespace conversations = zarvo_backend::services::agent_session_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Fixture for walks on a real database. SetUp gives the test its own user and conversation,
// protocol() stores a protocol from JSON, start() opens a root session on it, and answer() drives
// it on. The checks then compare the returned turn as one line of text and look into the session
// rows, because most rules here concern what stays in the tables: the loop stack, the child
// sessions and their statuses.
class ProtocolWalk : public zarvo_test::DatabaseSuite {
 protected:
  // The user row goes in first, since both the conversation and the later protocol sessions carry
  // its id. The tests count sessions by this user or by a root session, so rows of other users do
  // not disturb the counts.
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    conversations::NewSession s;
    s.user_id = user_;
    s.model = "m";
    conversation_ = conversations::create_session(pool(), s).session_id;
  }
  // Goes through the service rather than raw SQL, so the returned detail carries the generated ids
  // of the protocol, its steps and its prompts. Tests use those ids to start walks, to link a loop
  // to its child protocol and to edit rows by hand.
  mp::ProtocolDetailResponse protocol(const std::string& json) const {
    return store::create_protocol(pool(), user_, platform::json::parse<mp::CreateProtocolRequest>(json));
  }
  // A further conversation of the same user. answer() is tied to conversation_, so a test that
  // runs several walks in turn opens one conversation per walk and calls submit_answer itself.
  Uuid new_conversation() const {
    conversations::NewSession s;
    s.user_id = user_;
    s.model = "m";
    return conversations::create_session(pool(), s).session_id;
  }
  // A walk of `p` in the test's conversation, standing on its first step.
  Uuid start(const mp::ProtocolDetailResponse& p) const { return start_in(p, conversation_); }
  // Writes the session row directly with the first listed step as its cursor, or NULL for a
  // protocol without steps. No parent is given, which makes it a root. Nothing is evaluated yet: a
  // loop opens its first child only when a later next_turn_for or answer moves the cursor onto it.
  Uuid start_in(const mp::ProtocolDetailResponse& p, const Uuid& conversation) const {
    auto steps = walk::list_steps(*pool().acquire(), p.protocol_id);
    return pool()
        .exec(
            "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, agent_session_id) VALUES "
            "($1, "
            "$2, $3, $4) RETURNING session_id",
            {pg::uuid(p.protocol_id), pg::uuid(user_),
             pg::uuid(steps.empty() ? std::optional<Uuid>() : steps[0].step_id), pg::uuid(conversation)})
        .one()
        .get<Uuid>(0);
  }
  // Names no session. The service finds the walk from the user and the conversation, and the
  // answer goes to the prompt now being asked, even when that prompt belongs to a child or
  // grandchild session.
  walk::ProtocolTurn answer(const bj::value& a) const {
    return walk::submit_answer(pool(), user_, conversation_, a);
  }
  // EXPECT_TRUE records a failure but does not stop, so a completed turn yields the empty static
  // prompt instead of a throw from std::get. The reference otherwise points into `t`, so the
  // caller must keep the turn in a variable while reading it.
  static const walk::PromptTurn& prompt(const walk::ProtocolTurn& t) {
    EXPECT_TRUE(std::holds_alternative<walk::PromptTurn>(t));
    static const walk::PromptTurn none;
    return std::holds_alternative<walk::PromptTurn>(t) ? std::get<walk::PromptTurn>(t) : none;
  }
  // Folds a turn into one line. A prompt reads "Child 1/1 About this item? [items 2/3 "b"]":
  // protocol, step position and step count, prompt text, then slot, position, count and item of
  // the loop. The item is printed as JSON, hence the quotes. A finished walk reads "complete
  // Parent 3/2", three steps and two answers.
  static std::string text_of(const walk::ProtocolTurn& t) {
    if (auto* c = std::get_if<walk::CompleteTurn>(&t))
      return "complete " + c->protocol_name + " " + std::to_string(c->step_count) + "/" +
             std::to_string(c->answered_count);
    const auto& p = std::get<walk::PromptTurn>(t);
    std::string loop;
    if (p.loop_context)
      loop = " [" + p.loop_context->slot + " " + std::to_string(p.loop_context->position) + "/" +
             std::to_string(p.loop_context->count) + " " + platform::json::to_string(p.loop_context->item) +
             "]";
    return p.protocol_name + " " + std::to_string(p.step_index) + "/" + std::to_string(p.step_count) + " " +
           p.prompt.prompt_text + loop;
  }
  // The raw jsonb text, so "[]" means that the session stands in no loop.
  std::string stack_of(const Uuid& session) const {
    return pool()
        .exec("SELECT loop_stack::text FROM protocol_sessions WHERE session_id = $1", {pg::uuid(session)})
        .one()
        .get<std::string>(0);
  }
  // Counts direct children in whatever status. Finished iterations keep their rows, and
  // grandchildren of a nested loop belong to the middle session, not to this count.
  std::int64_t children_of(const Uuid& session) const {
    return pool()
        .exec("SELECT count(*) FROM protocol_sessions WHERE parent_session_id = $1", {pg::uuid(session)})
        .one()
        .get<std::int64_t>(0);
  }
  // Turns the outcome into one comparable string: the message of a bad request, "other: ..." for
  // an AppError of another kind, or "accepted". A test that expects a refusal thus shows in its
  // failure output what happened instead. Other exceptions pass through and fail the test.
  std::string bad_request(const bj::value& a) const {
    try {
      answer(a);
    } catch (const AppError& e) {
      return e.kind() == AppError::Kind::BadRequest ? e.text() : "other: " + e.display();
    }
    return "accepted";
  }

  Uuid user_;
  // start() ties its walk to this conversation and answer() looks the walk up by it.
  Uuid conversation_;
};

// A child protocol of one step with one free-text prompt.
constexpr const char* kChild = R"({"name":"Child","steps":[{"step_name":"Each","sort_order":0,"prompts":[
  {"prompt_text":"About this item?","sort_order":0}]}]})";

// Builds Collect, Loop and After. Two details matter to the tests: the sort orders 10, 20 and 30
// differ from the positions 1, 2 and 3, and the prompt writes its slot as " items " while the loop
// reads "items", so the loop finds its list only if the blanks around the name are ignored.
std::string loop_over(const Uuid& child, const std::string& extra_after = "") {
  return R"({"name":"Parent","steps":[
    {"step_name":"Collect","sort_order":10,"prompts":[{"prompt_text":"Which items?","sort_order":0,"prompt_type":"list","slot_name":" items "}]},
    {"step_name":"Loop","sort_order":20,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
         child.str() + R"(","prompts":[]},
    {"step_name":"After","sort_order":30,"prompts":[{"prompt_text":"Done?","sort_order":0,"prompt_type":"yes_no"}]})" +
         extra_after + "]}";
}

TEST_F(ProtocolWalk, AThreeItemLoopRunsThreeChildrenAndThenTheParentGoesOn) {
  auto child = protocol(kChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  EXPECT_EQ(text_of(walk::next_turn_for(pool(), root)), "Parent 1/3 Which items?");
  // One answer does several things: it stores the list, fills the slot, moves the cursor to the
  // loop step and opens the first child. The blank and the newline in the text do not reach the
  // items, which are a, b and c.
  EXPECT_EQ(text_of(answer(bj::value("a, b,\nc"))), R"(Child 1/1 About this item? [items 1/3 "a"])");
  EXPECT_EQ(
      pool()
          .exec("SELECT session_context::text FROM protocol_sessions WHERE session_id = $1", {pg::uuid(root)})
          .one()
          .get<std::string>(0),
      R"({"items": ["a", "b", "c"]})");
  // The frame on the root holds a zero-based index, while the turn shows a one-based position:
  // index 0 here is the "1/3" above.
  auto frames = walk::read_loop_stack(walk::load_session(*pool().acquire(), root));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].index, 0u);
  EXPECT_EQ(walk::load_session(*pool().acquire(), frames[0].child_session_id).current_step_id,
            child.steps[0].step_id);
  // While children run, the root's own cursor stays on the loop step. It moves to After only when
  // the last iteration has completed.
  EXPECT_EQ(walk::load_session(*pool().acquire(), root).current_step_id, parent.steps[1].step_id);

  EXPECT_EQ(text_of(answer(bj::value("first"))), R"(Child 1/1 About this item? [items 2/3 "b"])");
  frames = walk::read_loop_stack(walk::load_session(*pool().acquire(), root));
  EXPECT_EQ(frames[0].index, 1u);
  // The frame now names the second child, a new session that begins on the child protocol's first
  // step.
  EXPECT_EQ(walk::load_session(*pool().acquire(), frames[0].child_session_id).current_step_id,
            child.steps[0].step_id);
  EXPECT_EQ(text_of(answer(bj::value("second"))), R"(Child 1/1 About this item? [items 3/3 "c"])");
  EXPECT_EQ(walk::read_loop_stack(walk::load_session(*pool().acquire(), root))[0].index, 2u);
  EXPECT_EQ(text_of(answer(bj::value("third"))), "Parent 3/3 Done?");
  // The frame is dropped when the loop ends, but the three child sessions stay as rows.
  EXPECT_EQ(stack_of(root), "[]");
  EXPECT_EQ(children_of(root), 3);
  // Two answers of the root; the children's three are not counted.
  EXPECT_EQ(text_of(answer(bj::value(true))), "complete Parent 3/2");
  auto s = walk::load_session(*pool().acquire(), root);
  EXPECT_EQ(s.status, mp::ProtocolSessionStatus::Completed);
  EXPECT_FALSE(s.current_step_id.has_value());
  EXPECT_EQ(
      pool()
          .exec(
              "SELECT count(*) FROM protocol_sessions WHERE parent_session_id = $1 AND status = 'completed' "
              "AND current_step_id IS NULL",
              {pg::uuid(root)})
          .one()
          .get<std::int64_t>(0),
      3);
}

// Guards the cost of the session view. With four iterations the tree has five sessions, and the
// view must still read each of the four tables with a single scan; one query per child would show
// up as a larger difference.
TEST_F(ProtocolWalk, TheViewOfATreeReadsEachTableOnceWhateverItsIterations) {
  auto child = protocol(kChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  answer(bj::value("a, b, c, d"));
  for (const char* a : {"first", "second", "third", "fourth"}) answer(bj::value(a));

  // The session's scans of each table, counted since its last report of statistics, which it
  // makes only outside a transaction; with index scans off a statement scans a table it reads once.
  auto tx = pool().begin();
  // SET LOCAL ends with the transaction, so the pooled connection goes back with its usual planner
  // settings.
  for (const char* setting : {"enable_indexscan", "enable_bitmapscan", "enable_indexonlyscan"})
    tx.exec(std::string("SET LOCAL ") + setting + " = off");
  // Must run on the same transaction as the view, because these counters belong to the connection
  // that did the scans. The test compares two readings, which leaves out the scans that came
  // before, such as those of the answers or of load_session.
  auto scans = [&] {
    std::map<std::string, std::int64_t> out;
    for (const auto& row :
         tx.exec("SELECT relname, seq_scan FROM pg_stat_xact_user_tables WHERE relname IN ('protocols', "
                 "'protocol_steps', 'protocol_prompts', 'protocol_session_responses')"))
      out[row.get<std::string>(0)] = row.get<std::int64_t>(1);
    return out;
  };
  const auto session = walk::load_session(tx.connection(), root);
  const auto before = scans();
  auto view = walk::build_session_view(tx.connection(), session);
  auto after = scans();
  // The counters are already copied into the maps and the view is built, so the transaction is no
  // longer needed. Rolling back also drops the planner settings.
  tx.rollback();
  for (const char* table : {"protocols", "protocol_steps", "protocol_prompts", "protocol_session_responses"})
    EXPECT_EQ(after[table] - before.at(table), 1) << table;

  EXPECT_EQ(view.protocol_name, "Parent");
  EXPECT_EQ(view.steps.at(1).linked_protocol_name, "Child");
  // A list answer is stored as compact JSON text, trimmed of the blanks after the commas.
  EXPECT_EQ(view.steps.at(0).prompts.at(0).answer, R"(["a","b","c","d"])");
  EXPECT_TRUE(view.steps.at(2).is_current);
  ASSERT_EQ(view.child_sessions.size(), 4u);
  std::vector<std::string> answers;
  for (const auto& c : view.child_sessions) {
    EXPECT_EQ(c.protocol_name, "Child");
    EXPECT_EQ(c.steps.at(0).status, mp::SessionStepStatus::Completed);
    answers.push_back(c.steps.at(0).prompts.at(0).answer.value_or("none"));
  }
  // The children come in the order of the iterations, first to fourth, so the answers can be
  // compared as one vector.
  EXPECT_EQ(answers, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

// The root loops over x and y, and each Middle session asks for its own parts and loops over
// those. The turn shows the innermost loop, so the bracket changes from items to parts as soon as
// the grandchild opens.
TEST_F(ProtocolWalk, NestedLoopsMoveTheInnerLoopOnFirst) {
  auto leaf = protocol(kChild);
  auto middle = protocol(R"({"name":"Middle","steps":[
    {"step_name":"Parts","sort_order":0,"prompts":[{"prompt_text":"Parts?","sort_order":0,"prompt_type":"list","slot_name":"parts"}]},
    {"step_name":"Each part","sort_order":1,"step_kind":"for_each","iter_source_slot":"parts","linked_protocol_id":")" +
                         leaf.protocol_id.str() + R"(","prompts":[]}]})");
  auto root_protocol = protocol(loop_over(middle.protocol_id));
  Uuid root = start(root_protocol);
  EXPECT_EQ(text_of(answer(bj::value(bj::array{"x", "y"}))), "Middle 1/2 Parts? [items 1/2 \"x\"]");
  EXPECT_EQ(text_of(answer(bj::value("p, q"))), "Child 1/1 About this item? [parts 1/2 \"p\"]");
  EXPECT_EQ(text_of(answer(bj::value("x.p"))), "Child 1/1 About this item? [parts 2/2 \"q\"]");
  // The grandchild's completion moves the middle loop on; the root loop stays on its first item.
  EXPECT_EQ(walk::read_loop_stack(walk::load_session(*pool().acquire(), root))[0].index, 0u);
  // One answer closes two levels. It completes the grandchild for q, which ends the parts loop;
  // that was Middle's last step, so the Middle session for x completes as well, and the root frame
  // moves to y and opens a new Middle session with an empty parts slot.
  EXPECT_EQ(text_of(answer(bj::value("x.q"))), "Middle 1/2 Parts? [items 2/2 \"y\"]");
  EXPECT_EQ(text_of(answer(bj::value(bj::array{"r"}))), "Child 1/1 About this item? [parts 1/1 \"r\"]");
  EXPECT_EQ(text_of(answer(bj::value("y.r"))), "Parent 3/3 Done?");
}

// A child protocol whose one step has no prompts: each iteration completes at once.
constexpr const char* kQuietChild =
    R"({"name":"Quiet","steps":[{"step_name":"Note","sort_order":0,"prompts":[]}]})";

// Since the child asks nothing, a single submit_answer opens and completes all 10,000 iterations
// before it returns with the parent's next prompt. The cascade therefore has to cope with this
// many steps in one call.
TEST_F(ProtocolWalk, ALoopOfTenThousandIterationsThatNeedNoAnswerRunsThroughInOneAnswer) {
  auto child = protocol(kQuietChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  bj::array items;
  for (int i = 0; i < 10'000; ++i) items.emplace_back("item " + std::to_string(i));
  EXPECT_EQ(text_of(answer(bj::value(std::move(items)))), "Parent 3/3 Done?");
  EXPECT_EQ(stack_of(root), "[]");
  auto row = pool()
                 .exec(
                     "SELECT count(*), count(*) FILTER (WHERE status = 'completed' AND current_step_id IS "
                     "NULL) FROM protocol_sessions WHERE parent_session_id = $1",
                     {pg::uuid(root)})
                 .one();
  // One row per item, and the second count shows that none was left in progress or with a cursor
  // still set.
  EXPECT_EQ(row.get<std::int64_t>(0), 10'000);
  EXPECT_EQ(row.get<std::int64_t>(1), 10'000);
  // Two answers are counted, the list and the "yes". The 10,000 children had no prompts and add
  // nothing.
  EXPECT_EQ(text_of(answer(bj::value("yes"))), "complete Parent 3/2");
}

TEST_F(ProtocolWalk, NestedLoopsWhoseIterationsNeedNothingRunThroughTogether) {
  // Each middle iteration finds its own slot empty, passes its loop over and completes.
  auto quiet = protocol(kQuietChild);
  // Middle's only step is a loop over `parts`, and no prompt of Middle fills that slot, so the
  // quiet protocol is linked but never opened.
  auto middle = protocol(R"({"name":"Middle","steps":[
    {"step_name":"Inner","sort_order":0,"step_kind":"for_each","iter_source_slot":"parts","linked_protocol_id":")" +
                         quiet.protocol_id.str() + R"(","prompts":[]}]})");
  auto root_protocol = protocol(loop_over(middle.protocol_id));
  Uuid root = start(root_protocol);
  // Every middle iteration has an empty slot and completes at once; then the root walk goes on.
  EXPECT_EQ(text_of(answer(bj::value("a, b, c"))), "Parent 3/3 Done?");
  // An empty slot skips the loop inside a Middle session, not the session itself: a, b and c still
  // got one each.
  EXPECT_EQ(children_of(root), 3);
  EXPECT_EQ(stack_of(root), "[]");
}

// The cap of 100,000 items is kept in two places: when an answer is validated, and again when a
// loop starts, since a slot can be filled by other means than an answer.
TEST_F(ProtocolWalk, ListsAndLoopsPastTheItemCapAreRefused) {
  mp::ProtocolPrompt list;
  list.prompt_type = mp::ProtocolPromptType::List;
  // Round brackets make kMaxSlotItems copies of "x". With braces the two arguments would become
  // the two elements of a short array.
  bj::array at_cap(walk::kMaxSlotItems, bj::value("x"));
  EXPECT_NO_THROW(walk::validate_and_serialize_answer(list, bj::value(at_cap)));
  at_cap.emplace_back("one more");
  try {
    walk::validate_and_serialize_answer(list, bj::value(at_cap));
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "list answer has 100001 items; a list holds at most 100000");
  }
  // Sets x at the even positions and leaves the commas between them. With a cap of 2 this gives
  // "x,x,x", five characters and three items, so the text form holds exactly one item too many.
  std::string text(2 * walk::kMaxSlotItems + 1, ',');
  for (std::size_t i = 0; i < text.size(); i += 2) text[i] = 'x';
  EXPECT_THROW(walk::validate_and_serialize_answer(list, bj::value(text)), AppError);

  // A slot that holds more (written by hand) does not start the loop.
  auto child = protocol(kQuietChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  // Gives the first prompt a stored answer, so that the walk passes Collect and reaches the loop
  // step.
  pool().exec(
      "INSERT INTO protocol_session_responses (session_id, prompt_id, response_content) VALUES ($1, $2, 'x')",
      {pg::uuid(root), pg::uuid(parent.steps[0].prompts[0].prompt_id)});
  // Puts the numbers 1 to 100,001 straight into the slot, past the check made on answers.
  pool().exec(
      "UPDATE protocol_sessions SET session_context = jsonb_build_object('items', (SELECT jsonb_agg(i) FROM "
      "generate_series(1, $2::int) i)) WHERE session_id = $1",
      {pg::uuid(root), pg::int4(static_cast<std::int32_t>(walk::kMaxSlotItems + 1))});
  try {
    walk::next_turn_for(pool(), root);
    ADD_FAILURE() << "the loop started";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "slot `items` holds 100001 items; a for_each loop runs over at most 100000");
  }
  // The refusal comes before anything is kept: no child session and no frame remain from the
  // attempt.
  EXPECT_EQ(children_of(root), 0);
  EXPECT_EQ(stack_of(root), "[]");
}

// A running loop spans two protocols, the root's and the child's. Replacing either one has to end
// both sessions, because the root cannot go on without its child and the child has nowhere to
// return to.
TEST_F(ProtocolWalk, ReplacingAProtocolUnderARunningWalkEndsTheWholeWalk) {
  // Once the loop's child protocol, once the root's own: either way no session of the walk
  // stays in progress, and the conversation can start afresh.
  for (const bool replace_child : {true, false}) {
    SCOPED_TRACE(replace_child);
    const Uuid conversation = new_conversation();
    auto child = protocol(kChild);
    auto parent = protocol(loop_over(child.protocol_id));
    Uuid root = start_in(parent, conversation);
    walk::submit_answer(pool(), user_, conversation, bj::value("a, b"));
    // Taken before the replacement, while the frame is sure to name the running child.
    const Uuid running =
        walk::read_loop_stack(walk::load_session(*pool().acquire(), root))[0].child_session_id;
    const auto& replaced = replace_child ? child : parent;
    auto outcome =
        store::update_protocol(pool(), user_, replaced.protocol_id,
                               platform::json::parse<mp::CreateProtocolRequest>(
                                   replace_child ? std::string(kChild) : loop_over(child.protocol_id)),
                               true);
    ASSERT_TRUE(std::holds_alternative<store::Updated>(outcome));
    EXPECT_EQ(walk::load_session(*pool().acquire(), root).status, mp::ProtocolSessionStatus::Abandoned);
    EXPECT_EQ(walk::load_session(*pool().acquire(), running).status, mp::ProtocolSessionStatus::Abandoned);
    try {
      walk::submit_answer(pool(), user_, conversation, bj::value("x"));
      ADD_FAILURE() << "answered";
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), walk::kNoActiveSessionText);
    }
    // Counts over the whole user, so the second round also sees whether the first left a session
    // in progress.
    EXPECT_EQ(
        pool()
            .exec("SELECT count(*) FROM protocol_sessions WHERE user_id = $1 AND status = 'in_progress'",
                  {pg::uuid(user_)})
            .one()
            .get<std::int64_t>(0),
        0);
  }
}

// Checks the order of locks between a replacement and a walk. Both must take the walk's root
// before the protocol's row. The test holds the root itself, lets the replacement run into it, and
// then does the write that touches the protocol.
TEST_F(ProtocolWalk, AReplacementWaitsForAWalkOperationInsteadOfDeadlockingWithIt) {
  auto child = protocol(kChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  answer(bj::value("a, b"));
  // A walk operation holds its root, as every one does first.
  auto walk_tx = pool().begin();
  ASSERT_TRUE(walk::lock_walk(walk_tx.connection(), root));
  std::optional<std::string> replaced;
  // Nothing may escape the thread function, since an exception leaving a thread ends the process.
  // The outcome goes into `replaced` instead, which the test reads only after join().
  std::thread replacement([&] {
    try {
      auto outcome = store::update_protocol(pool(), user_, child.protocol_id,
                                            platform::json::parse<mp::CreateProtocolRequest>(kChild), true);
      replaced = std::holds_alternative<store::Updated>(outcome) ? "updated" : "in use";
    } catch (const std::exception& e) {
      replaced = e.what();
    }
  });
  // Once the replacement waits for the walk's root, the walk's next write reaches the protocol's
  // row (a new iteration's session references it); taken in the other order, the two deadlock.
  for (int i = 0; i < 500; ++i) {
    if (pool()
            .exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock'")
            .one()
            .get<std::int64_t>(0) > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT rather than ASSERT, because returning here would destroy a thread that is still
  // joinable, which ends the process.
  EXPECT_NO_THROW(walk_tx.exec(
      "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, parent_session_id) VALUES ($1, "
      "$2, "
      "$3, $4)",
      {pg::uuid(child.protocol_id), pg::uuid(user_), pg::uuid(child.steps[0].step_id), pg::uuid(root)}));
  // Must come before join(): the replacement waits for the root that this transaction holds, and
  // the join would wait for the replacement.
  EXPECT_NO_THROW(walk_tx.commit());
  replacement.join();
  EXPECT_EQ(replaced, "updated");
  // The child session inserted while the replacement waited is ended too, so the replacement must
  // look up the walk's sessions after it has the lock, not before.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM protocol_sessions WHERE user_id = $1 AND status = 'in_progress'",
                      {pg::uuid(user_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

TEST_F(ProtocolWalk, AbortEndsTheRunningIterationsWithTheWalk) {
  auto leaf = protocol(kChild);
  auto middle = protocol(R"({"name":"Middle","steps":[
    {"step_name":"Parts","sort_order":0,"prompts":[{"prompt_text":"Parts?","sort_order":0,"prompt_type":"list","slot_name":"parts"}]},
    {"step_name":"Each part","sort_order":1,"step_kind":"for_each","iter_source_slot":"parts","linked_protocol_id":")" +
                         leaf.protocol_id.str() + R"(","prompts":[]}]})");
  Uuid root = start(protocol(loop_over(middle.protocol_id)));
  answer(bj::value("x"));
  answer(bj::value("p"));  // the walk now runs in a grandchild
  EXPECT_TRUE(walk::abort_walk(pool(), user_, conversation_));
  // A second call finds no active walk and reports that with false rather than an error.
  EXPECT_FALSE(walk::abort_walk(pool(), user_, conversation_));
  // Walks down from the root along parent_session_id: root, Middle, leaf. The statuses are
  // expected to be equal, so the order in which string_agg joins them does not matter.
  EXPECT_EQ(
      pool()
          .exec("WITH RECURSIVE tree AS (SELECT session_id, status FROM protocol_sessions WHERE session_id "
                "= $1 UNION ALL SELECT s.session_id, s.status FROM protocol_sessions s JOIN tree t ON "
                "s.parent_session_id = t.session_id) SELECT string_agg(status::text, ',') FROM tree",
                {pg::uuid(root)})
          .one()
          .get<std::string>(0),
      "abandoned,abandoned,abandoned");
}

TEST_F(ProtocolWalk, AnEmptyOrMissingSlotPassesTheLoopOver) {
  auto child = protocol(kChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  // An optional-free list cannot be empty, so the slot is written by hand: a string, then nothing.
  pool().exec(
      "INSERT INTO protocol_session_responses (session_id, prompt_id, response_content) VALUES ($1, $2, 'x')",
      {pg::uuid(root), pg::uuid(parent.steps[0].prompts[0].prompt_id)});
  // The stored answer alone does not fill the slot, as the row was inserted without the service.
  // The slot gets a string, and a loop treats a value that is not a list like an empty one.
  pool().exec(
      R"(UPDATE protocol_sessions SET session_context = '{"items": "not a list"}' WHERE session_id = $1)",
      {pg::uuid(root)});
  // One call passes over two steps: Collect has its answer, and Loop has nothing to run over. No
  // child is opened and no frame is written.
  EXPECT_EQ(text_of(walk::next_turn_for(pool(), root)), "Parent 3/3 Done?");
  EXPECT_EQ(children_of(root), 0);
  EXPECT_EQ(stack_of(root), "[]");
}

// Unlike a child whose steps ask nothing, a child without steps has no place for a cursor. The
// answer that would start the loop is refused, and neither a frame nor a child session remains.
TEST_F(ProtocolWalk, AChildProtocolWithoutStepsCannotBeIterated) {
  auto empty = protocol(R"({"name":"Empty","steps":[]})");
  auto parent = protocol(loop_over(empty.protocol_id));
  Uuid root = start(parent);
  EXPECT_EQ(bad_request(bj::value("a, b")), "ForEach child protocol has no steps; cannot iterate");
  EXPECT_EQ(stack_of(root), "[]");
  EXPECT_EQ(children_of(root), 0);
}

// The sort orders 10, 15, 20 and 30 show as positions 1 to 4. The step without prompts is never
// asked but keeps its place, so the walk goes from 1/4 straight to 3/4.
TEST_F(ProtocolWalk, StepIndexCountsPositionsNotSortOrdersAndACompletedRootCountsAllSteps) {
  auto p = protocol(R"({"name":"Spaced","steps":[
    {"step_name":"A","sort_order":10,"prompts":[{"prompt_text":"a?","sort_order":0}]},
    {"step_name":"Empty","sort_order":15,"prompts":[]},
    {"step_name":"B","sort_order":20,"prompts":[{"prompt_text":"b1?","sort_order":0},{"prompt_text":"b2?","sort_order":1,"is_optional":true}]},
    {"step_name":"C","sort_order":30,"prompts":[{"prompt_text":"c?","sort_order":0,"prompt_type":"scale"}]}]})");
  Uuid root = start(p);
  EXPECT_EQ(text_of(walk::next_turn_for(pool(), root)), "Spaced 1/4 a?");
  EXPECT_EQ(text_of(answer(bj::value("  one "))), "Spaced 3/4 b1?");
  EXPECT_EQ(text_of(answer(bj::value("two"))), "Spaced 3/4 b2?");
  // An empty answer to an optional prompt counts as given: the walk moves on, and it is one of the
  // four answers in the final "4/4".
  EXPECT_EQ(text_of(answer(bj::value(""))), "Spaced 4/4 c?");
  auto turn = walk::next_turn_for(pool(), root);
  // The protocol sets no bounds for this scale, so the range falls back to 1 to 5.
  EXPECT_EQ(prompt(turn).prompt.expected, "integer in [1, 5]");
  EXPECT_EQ(prompt(turn).step_kind, mp::ProtocolStepKind::UserInput);
  // A refused answer leaves the prompt open, and the valid 3 below is taken for the same prompt.
  EXPECT_EQ(bad_request(bj::value(6)), "scale answer 6 is outside [1, 5]");
  EXPECT_EQ(text_of(answer(bj::value(3))), "complete Spaced 4/4");
  EXPECT_EQ(bad_request(bj::value(3)), walk::kNoActiveSessionText);
}

// Runs eight rounds because the two threads may meet in a different order each time. Whichever
// answer comes first, both must be accepted, and each must land in a child of its own.
TEST_F(ProtocolWalk, TwoAnswersAtOnceTakeTurnsAndEachIterationRunsOnce) {
  auto child = protocol(kChild);
  auto parent = protocol(loop_over(child.protocol_id));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const Uuid conversation = new_conversation();
    const Uuid root = start_in(parent, conversation);
    walk::submit_answer(pool(), user_, conversation, bj::value("a, b"));
    // The answers of both iterations arrive together: the second waits for the first and goes
    // to the second child.
    std::latch go(2);
    // Each thread writes only its own element, so no lock is needed. Two empty strings afterwards
    // mean that neither call threw.
    std::vector<std::string> failures(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        try {
          walk::submit_answer(pool(), user_, conversation, bj::value("answer " + std::to_string(i)));
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<std::string>(2));
    EXPECT_EQ(stack_of(root), "[]");
    EXPECT_EQ(walk::load_session(*pool().acquire(), root).current_step_id, parent.steps[2].step_id);
    // Each child must be completed with exactly one answer. Had both answers gone to the first
    // child, the second would show a count of 0.
    EXPECT_EQ(pool()
                  .exec("SELECT string_agg(s.status::text || ':' || (SELECT count(*) FROM "
                        "protocol_session_responses r WHERE r.session_id = s.session_id), ',') FROM "
                        "protocol_sessions s WHERE s.parent_session_id = $1",
                        {pg::uuid(root)})
                  .one()
                  .get<std::string>(0),
              "completed:1,completed:1");
  }
}

// An answer is stored, its session completed and the next iteration opened as one unit. When the
// last part fails, the earlier parts must be undone as well, or the walk would stand on a finished
// child with no successor.
TEST_F(ProtocolWalk, AnAnswerWhoseWalkCannotGoOnLeavesTheWalkAsItWas) {
  auto child = protocol(kChild);
  auto empty = protocol(R"({"name":"Empty","steps":[]})");
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  answer(bj::value("a, b"));
  const Uuid first = walk::read_loop_stack(walk::load_session(*pool().acquire(), root))[0].child_session_id;
  // The loop's protocol loses its steps while the first iteration runs: the second cannot open.
  const auto& loop_step = parent.steps[1].step_id;
  pool().exec("UPDATE protocol_steps SET linked_protocol_id = $2 WHERE step_id = $1",
              {pg::uuid(loop_step), pg::uuid(empty.protocol_id)});
  EXPECT_EQ(bad_request(bj::value("first")), walk::kEmptyChildText);
  // Nothing of the refused answer stayed: the first child still runs without it, and the frame
  // still names it.
  auto frames = walk::read_loop_stack(walk::load_session(*pool().acquire(), root));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].index, 0u);
  // The same session id as before, so the first child was kept, not replaced by a new one.
  EXPECT_EQ(frames[0].child_session_id, first);
  EXPECT_EQ(walk::load_session(*pool().acquire(), first).status, mp::ProtocolSessionStatus::InProgress);
  EXPECT_EQ(children_of(root), 1);
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM protocol_session_responses WHERE session_id = $1", {pg::uuid(first)})
          .one()
          .get<std::int64_t>(0),
      0);
  // Once the loop has its protocol back the same answer goes through.
  pool().exec("UPDATE protocol_steps SET linked_protocol_id = $2 WHERE step_id = $1",
              {pg::uuid(loop_step), pg::uuid(child.protocol_id)});
  // The retry is accepted because the refused attempt left no trace of this answer, and the loop
  // now opens its second child.
  EXPECT_EQ(text_of(answer(bj::value("first"))), R"(Child 1/1 About this item? [items 2/2 "b"])");
}

// A prompt of each type, for the answer table.
mp::ProtocolPrompt prompt_of(mp::ProtocolPromptType type, bool optional = false,
                             std::optional<std::int16_t> lo = {}, std::optional<std::int16_t> hi = {}) {
  // Bounds that are not given stay unset. The scale cases below show that the check then uses 1
  // and 5, while a low bound of -5 alone lets -2 through.
  mp::ProtocolPrompt p;
  p.prompt_type = type;
  p.is_optional = optional;
  p.scale_min = lo;
  p.scale_max = hi;
  return p;
}

// Runs the validator without a database. A row holds a prompt, an answer as JSON and the result,
// which is either the text to be stored or a refusal.
TEST(ProtocolAnswers, EachTypeAcceptsItsFormsAndRefusesTheRest) {
  using T = mp::ProtocolPromptType;
  struct Case {
    mp::ProtocolPrompt prompt;
    std::string answer;  // JSON text
    // The stored text, or "! " followed by the message when the answer is refused.
    std::string expected;
  };
  // Rules that are easy to miss: yes/no text is trimmed and lower-cased, which shows in the echoed
  // "say"; an optional yes/no still refuses "". A list given as text drops empty pieces, while one
  // given as an array keeps them: [" x ",""] becomes ["x",""]. A scale takes no 3.0, no "3" and no
  // integer beyond the signed 64-bit range. Score-matrix entries are handled in key order, so with
  // b written first the result starts with a, and so does the complaint.
  std::vector<Case> cases = {
      {prompt_of(T::FreeText), R"("  word  ")", "word"},
      {prompt_of(T::FreeText), R"("")", "! answer is empty but the prompt is required"},
      {prompt_of(T::FreeText, true), R"(" ")", ""},
      {prompt_of(T::FreeText), "42", "! expected a string answer"},
      {prompt_of(T::YesNo), "true", "yes"},
      {prompt_of(T::YesNo), R"("TRUE ")", "yes"},
      {prompt_of(T::YesNo), R"("Yes")", "yes"},
      {prompt_of(T::YesNo), R"("y")", "yes"},
      {prompt_of(T::YesNo), R"("1")", "yes"},
      {prompt_of(T::YesNo), "false", "no"},
      {prompt_of(T::YesNo), R"("No")", "no"},
      {prompt_of(T::YesNo), R"("0")", "no"},
      {prompt_of(T::YesNo), R"("maybe")",
       R"(! yes/no prompt expects true/false (or 'yes'/'no'); got "maybe")"},
      {prompt_of(T::YesNo), R"("Say \"x\"")",
       R"(! yes/no prompt expects true/false (or 'yes'/'no'); got "say \"x\"")"},
      {prompt_of(T::YesNo, true), R"("")", R"(! yes/no prompt expects true/false (or 'yes'/'no'); got "")"},
      {prompt_of(T::YesNo), "1", "! yes/no prompt expects a boolean or 'yes'/'no'"},
      {prompt_of(T::List), "\"a, b,,c\\n\"", R"(["a","b","c"])"},
      {prompt_of(T::List), R"([" x ",""])", R"(["x",""])"},
      {prompt_of(T::List), R"(["a",1])", "! list prompt expects an array of strings"},
      {prompt_of(T::List), "{}", "! list prompt expects an array of strings"},
      {prompt_of(T::List), "[]", "! list answer is empty but the prompt is required"},
      {prompt_of(T::List, true), "[]", "[]"},
      {prompt_of(T::Scale), "1", "1"},
      {prompt_of(T::Scale), "5", "5"},
      {prompt_of(T::Scale), "0", "! scale answer 0 is outside [1, 5]"},
      {prompt_of(T::Scale), "6", "! scale answer 6 is outside [1, 5]"},
      {prompt_of(T::Scale), "3.0", "! scale prompt expects an integer"},
      {prompt_of(T::Scale), R"("3")", "! scale prompt expects an integer"},
      {prompt_of(T::Scale), "18446744073709551615", "! scale prompt expects an integer"},
      {prompt_of(T::Scale, false, -5), "-2", "-2"},
      {prompt_of(T::ScoreMatrix), R"({"b":2,"a":4.5})", R"({"a":4.5,"b":2})"},
      {prompt_of(T::ScoreMatrix), R"({"b":"x","a":"y"})",
       R"(! score-matrix entry "a" must be numeric, got "y")"},
      {prompt_of(T::ScoreMatrix), "{}", "! score-matrix answer is empty but the prompt is required"},
      {prompt_of(T::ScoreMatrix, true), "{}", "{}"},
      {prompt_of(T::ScoreMatrix), "[]", "! score-matrix prompt expects an object mapping items to scores"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = walk::validate_and_serialize_answer(c.prompt, platform::json::parse_value(c.answer));
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      got = "! " + e.text();
    }
    // The prompt type and the JSON answer are added to the failure, since the line number is the
    // same for the whole table.
    EXPECT_EQ(got, c.expected) << mp::label(c.prompt.prompt_type) << " " << c.answer;
  }
}

// The slot value is made apart from the stored text and is lenient where validation refuses: free
// text given as [1] becomes the string "[1]", an empty yes/no becomes false, and a list given as 3
// becomes an empty array. The array items also keep their blanks here, " x ", whereas validation
// trims them.
TEST(ProtocolAnswers, SlotValuesAreTyped) {
  using T = mp::ProtocolPromptType;
  auto slot = [](T type, const std::string& answer) {
    return platform::json::to_string(
        walk::typed_slot_value(prompt_of(type), platform::json::parse_value(answer)));
  };
  EXPECT_EQ(slot(T::FreeText, R"(" a ")"), R"("a")");
  EXPECT_EQ(slot(T::FreeText, "[1]"), R"("[1]")");
  EXPECT_EQ(slot(T::YesNo, R"(" YES")"), "true");
  EXPECT_EQ(slot(T::YesNo, R"("")"), "false");
  EXPECT_EQ(slot(T::YesNo, "false"), "false");
  EXPECT_EQ(slot(T::List, R"("x, y")"), R"(["x","y"])");
  EXPECT_EQ(slot(T::List, R"([" x "])"), R"([" x "])");
  EXPECT_EQ(slot(T::List, "3"), "[]");
  EXPECT_EQ(slot(T::Scale, "4"), "4");
}

TEST_F(ProtocolWalk, ASlotNameWithBlanksFeedsALaterLoop) {
  auto child = protocol(kChild);
  auto parent = protocol(loop_over(child.protocol_id));
  Uuid root = start(parent);
  answer(bj::value("x, y"));
  // The prompt's slot is " items " and the loop's is "items"; two items in the frame show that
  // they met.
  EXPECT_EQ(walk::read_loop_stack(walk::load_session(*pool().acquire(), root))[0].items.size(), 2u);
}

TEST_F(ProtocolWalk, AStaleAnswerIsAskedAgainAndReansweringMakesItFresh) {
  auto p = protocol(R"({"name":"Two","steps":[{"step_name":"S","sort_order":0,"prompts":[
    {"prompt_text":"first?","sort_order":0},{"prompt_text":"second?","sort_order":1},{"prompt_text":"third?","sort_order":2}]}]})");
  Uuid root = start(p);
  answer(bj::value("1"));
  answer(bj::value("2"));
  // Marks the second answer as outdated by hand and gives it another source, so that the checks
  // below can tell whether a new answer resets both columns.
  pool().exec(
      "UPDATE protocol_session_responses SET is_stale = TRUE, response_source = 'llm' WHERE prompt_id = $1",
      {pg::uuid(p.steps[0].prompts[1].prompt_id)});
  // The walk had reached the third prompt. A stale answer counts as missing, so the next turn goes
  // back to the earliest prompt of the step without a fresh one.
  EXPECT_EQ(text_of(walk::next_turn_for(pool(), root)), "Two 1/1 second?");
  EXPECT_EQ(text_of(answer(bj::value("2b"))), "Two 1/1 third?");
  auto row = pool()
                 .exec(
                     "SELECT response_content, is_stale, response_source::text FROM "
                     "protocol_session_responses WHERE "
                     "prompt_id = $1",
                     {pg::uuid(p.steps[0].prompts[1].prompt_id)})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "2b");
  EXPECT_FALSE(row.get<bool>(1));
  EXPECT_EQ(row.get<std::string>(2), "user");
}

// Follows one walk through the reminder text: on the parent, inside the first and second
// iterations, back on the parent, and finally in a conversation that has no walk.
TEST_F(ProtocolWalk, TheReminderNamesTheLeafPromptAndTheAnswersSoFar) {
  auto child = protocol(R"({"name":"Child","steps":[{"step_name":"Each","sort_order":0,"prompts":[
    {"prompt_text":"Why this one?","sort_order":0},{"prompt_text":"Rate it","sort_order":1,"prompt_type":"scale"}]}]})");
  auto parent = protocol(loop_over(child.protocol_id));
  start(parent);
  EXPECT_EQ(
      *walk::build_cursor_reminder(walk::get_active_session_view(*pool().acquire(), conversation_, user_)),
      "Active protocol: \"Parent\". Cursor on step 11/3: Collect.\n"
      "Current prompt to ask the user verbatim: \"Which items?\"\n"
      "Expected answer type: list (array of strings).\n"
      "\nAsk this prompt to the user word-for-word (or, for internal_reasoning / expected_output "
      "steps, produce "
      "the answer yourself). Call `submit_protocol_answer` with the answer in the expected type. Do "
      "not continue "
      "the walk from your earlier message history — this reminder supersedes it.");
  answer(bj::value("a, b"));
  // 200 characters, so that the reminder has to shorten it: it shows the first 160 and an
  // ellipsis.
  const std::string long_answer(200, 'w');
  answer(bj::value(long_answer));
  auto view = walk::get_active_session_view(*pool().acquire(), conversation_, user_);
  ASSERT_TRUE(view);
  // Children are opened one at a time, so the second item has no session yet.
  EXPECT_EQ(view->child_sessions.size(), 1u);
  EXPECT_EQ(view->steps[1].linked_protocol_name, "Child");
  // A step's status here comes from its prompts. The loop step has none and reads as completed
  // even while its iterations run.
  EXPECT_EQ(view->steps[1].status, mp::SessionStepStatus::Completed);  // no prompts
  EXPECT_EQ(view->child_sessions[0].steps[0].status, mp::SessionStepStatus::InProgress);
  EXPECT_EQ(
      *walk::build_cursor_reminder(view),
      "Inside iteration 1 of 2 over `items`.\n"
      "Active protocol: \"Child\". Cursor on step 1/1: Each.\n"
      "Current prompt to ask the user verbatim: \"Rate it\"\n"
      "Expected answer type: scale (integer).\n"
      "\nAnswers so far (canonical — supersede any conflicting message history):\n"
      "- Step 1 \"Each\" — Why this one?: " +
          std::string(160, 'w') +
          "…\n"
          "\nAsk this prompt to the user word-for-word (or, for internal_reasoning / expected_output steps, "
          "produce the answer yourself). Call `submit_protocol_answer` with the answer in the expected type. "
          "Do "
          "not continue the walk from your earlier message history — this reminder supersedes it.");
  // In the second iteration the reminder of the running sessions alone reads as the whole view's,
  // without the first iteration's session.
  answer(bj::value(3));
  answer(bj::value("second"));
  const auto whole =
      walk::build_cursor_reminder(walk::get_active_session_view(*pool().acquire(), conversation_, user_));
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find("Inside iteration 2 of 2 over `items`.\n"), std::string::npos) << *whole;
  // The shorter path must give exactly the text of the full view, although it does not load the
  // sessions of finished iterations.
  EXPECT_EQ(walk::active_cursor_reminder(*pool().acquire(), conversation_, user_), whole);
  // Ends the last iteration, so the comparison below covers a walk that is back on the parent's
  // After step, outside the loop.
  answer(bj::value(4));
  EXPECT_EQ(
      walk::active_cursor_reminder(*pool().acquire(), conversation_, user_),
      walk::build_cursor_reminder(walk::get_active_session_view(*pool().acquire(), conversation_, user_)));
  EXPECT_EQ(walk::active_cursor_reminder(*pool().acquire(), new_conversation(), user_), std::nullopt);
}

// Builds the view by hand, so the text can be checked without a database and with states that a
// walk reaches only through extra edits.
TEST(ProtocolReminder, SkippedStaleAndExactLengthAnswers) {
  mp::ProtocolSessionGraphView view;
  view.session_id = Uuid::v4();
  view.protocol_name = "P";
  view.loop_stack = bj::array();
  // The reminder prints sort_order plus one as the step number, so the steps given 1, 2 and 3
  // appear as Step 2, 3 and 4.
  auto step = [](std::int32_t sort_order, const std::string& name,
                 std::vector<mp::SessionPromptView> prompts) {
    mp::SessionStepView s;
    s.step_id = Uuid::v4();
    s.step_name = name;
    s.sort_order = sort_order;
    s.prompts = std::move(prompts);
    return s;
  };
  // No answer means not yet answered, while an empty string means answered with nothing, which the
  // reminder prints as "(skipped)".
  auto answered = [](const std::string& text, std::optional<std::string> answer, bool stale = false) {
    mp::SessionPromptView p;
    p.prompt_id = Uuid::v4();
    p.prompt_text = text;
    p.answer = std::move(answer);
    p.is_stale = stale;
    return p;
  };
  view.steps.push_back(step(1, "One", {answered("q1", "")}));
  // Exactly 160 characters is the longest answer shown whole; the expected text below has no
  // ellipsis after it.
  view.steps.push_back(step(2, "Two", {answered("q2", std::string(160, 'e')), answered("q3", "yes", true)}));
  view.steps.push_back(step(3, "Three", {answered("q4", "fresh")}));
  view.current_step_id = view.steps[1].step_id;
  // On step Two all answers count as given but q3 is stale: q3 is the current prompt.
  auto text = *walk::build_cursor_reminder(view);
  EXPECT_NE(text.find("Cursor on step 3/3: Two.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Current prompt to ask the user verbatim: \"q3\"\n"), std::string::npos);
  // The current prompt q3 is left out of the list of answers, so the line of q2 is followed
  // directly by step Three. The prompt text is added where a step has several prompts, as in "Two"
  // — q2, and omitted for steps with one.
  EXPECT_NE(text.find("- Step 2 \"One\": (skipped)\n- Step 3 \"Two\" — q2: " + std::string(160, 'e') +
                      "\n- Step 4 \"Three\": fresh\n"),
            std::string::npos)
      << text;
  // Swaps the states: the current step is now fresh throughout, and the stale answer lies in a
  // later step.
  view.steps[2].prompts[0].is_stale = true;
  view.steps[1].prompts[1].is_stale = false;
  // Everything of the current step fresh: its first prompt is put again.
  text = *walk::build_cursor_reminder(view);
  EXPECT_NE(text.find("verbatim: \"q2\""), std::string::npos);
  // A stale answer outside the current step is not asked now. It stays in the list with its old
  // text and a mark.
  EXPECT_NE(text.find("- Step 3 \"Two\" — q3: yes\n- Step 4 \"Three\": fresh [stale, awaiting re-answer]\n"),
            std::string::npos)
      << text;
  // A completed session gives no reminder, even though its cursor and steps are still filled in.
  view.status = mp::ProtocolSessionStatus::Completed;
  EXPECT_FALSE(walk::build_cursor_reminder(view));
  EXPECT_FALSE(walk::build_cursor_reminder(std::nullopt));
}

// The stack is read leniently: a value that does not fit yields no frames instead of an error.
TEST(ProtocolReminder, AnUnreadableStackReadsAsEmpty) {
  mp::ProtocolSession s;
  // The frame lacks child_session_id, and that one missing key is enough to make the stack read as
  // empty.
  s.loop_stack = platform::json::parse_value(
      R"([{"step_id":"11111111-1111-4111-8111-111111111111","source_slot":"x","items":[],"index":0}])");
  EXPECT_TRUE(walk::read_loop_stack(s).empty());
  s.loop_stack = platform::json::parse_value("{}");
  EXPECT_TRUE(walk::read_loop_stack(s).empty());
  // Keys that the reader does not know, such as `extra`, are ignored, and the items may be of
  // mixed JSON types: the object at position 1 comes back unchanged.
  s.loop_stack = platform::json::parse_value(
      R"([{"step_id":"11111111-1111-4111-8111-111111111111","source_slot":"x","items":[1,{"a":1}],"index":1,)"
      R"("child_session_id":"22222222-2222-4222-8222-222222222222","extra":true}])");
  auto frames = walk::read_loop_stack(s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(platform::json::to_string(frames[0].items[1]), R"({"a":1})");
}

}  // namespace
