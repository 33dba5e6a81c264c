// The protocol and workflow actions of the outbox on the real database: a protocol whose steps
// cannot be stored leaves nothing of it; a replace of a protocol with history changes nothing
// unless forced, and a forced one abandons the running walk and keeps the finished ones; a
// workflow whose template chain breaks at its third step or whose steps share a position is
// not stored; an unattended run's update that lifts the guardrails waits for the decision.
#include <gtest/gtest.h>

#include "backend/review/outbox/library_support.hpp"

namespace {

using namespace zarvo_outbox_test;

// Queues changes to protocols and workflows, approves or rejects them over HTTP, and compares the
// database before and after. Starting data comes from tools run without the gate or from plain
// SQL, which can also create states such as a finished session directly. A refused change must
// leave the stored text or the row counts exactly as they were, while an accepted one is checked
// through its result and by reading the tables again. The helpers failed and executed both
// approve, and differ in the outcome they demand.
class OutboxDefinitions : public LibrarySuite {
 protected:
  static std::int64_t total(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }
  static std::int64_t protocol_rows() {
    // Adds up three whole tables, for all users, so a protocol row, step or prompt left behind by
    // a refused create changes the number.
    return total(
        "SELECT (SELECT count(*) FROM protocols) + (SELECT count(*) FROM protocol_steps) + "
        "(SELECT count(*) FROM protocol_prompts)");
  }
  Uuid protocol_with_two_steps() const {
    // Step B names step A by its index in the list, 0, because no step has an id before the
    // protocol is stored.
    auto answer =
        direct("create_protocol", platform::json::parse_value(R"({"name":"Walk","description":"d","steps":[
        {"step_name":"A","sort_order":0,"prompts":[{"prompt_text":"Who?","sort_order":0}]},
        {"step_name":"B","sort_order":1,"depends_on_step_index":0,"prompts":[{"prompt_text":"Why?","sort_order":0}]}]})"),
               user_);
    return *Uuid::parse(std::string_view(answer.at("protocol_id").as_string()));
  }
  // The protocol's definition: its row and its steps with their prompts.
  static std::string definition(const Uuid& protocol) {
    // Joins the protocol's row, its steps and their prompts into one text in a fixed order, so two
    // calls can be compared as strings. Whole rows are included, ids as well, so steps replaced by
    // new ones with the same names would still show. The coalesce keeps the text from becoming
    // null when there are no steps.
    return pool()
        .exec(
            "SELECT to_jsonb(p)::text || coalesce((SELECT jsonb_agg(to_jsonb(s) || "
            "jsonb_build_object('prompts', "
            "(SELECT jsonb_agg(to_jsonb(q) ORDER BY q.sort_order) FROM protocol_prompts q WHERE q.step_id = "
            "s.step_id)) ORDER BY s.sort_order) FROM protocol_steps s WHERE s.protocol_id = "
            "p.protocol_id)::text, "
            "'') FROM protocols p WHERE p.protocol_id = $1",
            {pg::uuid(protocol)})
        .one()
        .get<std::string>(0);
  }
  Uuid session(const Uuid& protocol, const std::string& status) const {
    // Written by SQL so that a session can have any status without being walked through. Its
    // current step is the first by sort order, even for a completed one, which lets the tests see
    // when that reference is dropped.
    return pool()
        .exec(
            "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, status) VALUES ($1, $2, "
            "(SELECT step_id FROM protocol_steps WHERE protocol_id = $1 ORDER BY sort_order LIMIT 1), "
            "$3::protocol_session_status) RETURNING session_id",
            {pg::uuid(protocol), pg::uuid(user_), pg::text(status)})
        .one()
        .get<Uuid>(0);
  }
  static std::pair<std::string, bool> session_state(const Uuid& id) {
    // The second value tells whether the session still points at a step.
    auto row = pool()
                   .exec(
                       "SELECT status::text, current_step_id IS NOT NULL FROM protocol_sessions WHERE "
                       "session_id = $1",
                       {pg::uuid(id)})
                   .one();
    return {row.get<std::string>(0), row.get<bool>(1)};
  }
  Uuid entity_type(const std::string& name) const {
    return pool()
        .exec("INSERT INTO custom_entity_types (user_id, name) VALUES ($1, $2) RETURNING entity_type_id",
              {pg::uuid(user_), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  std::string prompt_template(const std::string& name, const std::vector<Uuid>& inputs,
                              const std::optional<Uuid>& output) const {
    bj::array in;
    for (const auto& id : inputs) in.emplace_back(id.str());
    bj::object args{{"name", name}, {"prompt_text", "p"}, {"input_entity_type_ids", in}};
    // Without an output type the key is left out altogether and is not sent as null.
    if (output) args["output_entity_type_id"] = output->str();
    return std::string(direct("create_template", args, user_).at("template_id").as_string());
  }
};

TEST_F(OutboxDefinitions, AProtocolWhoseStepsCannotBeStoredLeavesNothing) {
  const auto before = protocol_rows();
  // Each case pairs an input with its expected error. An error ending in ": " is just a prefix,
  // and the stored text must continue after it; the others must match in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The first step depends on the second, which comes later.
      {R"({"name":"Forward","steps":[
          {"step_name":"A","sort_order":0,"depends_on_step_index":1,"prompts":[{"prompt_text":"a","sort_order":0}]},
          {"step_name":"B","sort_order":1,"prompts":[{"prompt_text":"b","sort_order":0}]}]})",
       "Bad request: a step (sort_order 0) cannot depend on a step later in the protocol (sort_order 1)"},
      // Two steps that depend on each other.
      {R"({"name":"Cycle","steps":[
          {"step_name":"A","sort_order":0,"depends_on_step_index":1,"prompts":[]},
          {"step_name":"B","sort_order":0,"depends_on_step_index":0,"prompts":[]}]})",
       "Bad request: "},
      {R"({"name":"Outside","steps":[{"step_name":"A","sort_order":0,"depends_on_step_index":1,"prompts":[]}]})",
       "Bad request: step at index 0 declares depends_on_step_index = 1 but the request only has 1 steps"},
      // Refused by the third step's insert, after two steps and their prompts were written.
      {R"({"name":"Late","steps":[
          {"step_name":"A","sort_order":0,"prompts":[{"prompt_text":"a","sort_order":0}]},
          {"step_name":"B","sort_order":1,"prompts":[{"prompt_text":"b","sort_order":0}]},
          {"step_name":"C","sort_order":2,"step_kind":"for_each","prompts":[]}]})",
       "Bad request: "},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    const std::string text = failed(queue("create_protocol", platform::json::parse_value(input)));
    if (error.ends_with(": "))
      EXPECT_TRUE(text.starts_with(error) && text.size() > error.size()) << text;
    else
      EXPECT_EQ(text, error);
    // Checked after every case, so a partial write is reported with the input that caused it. The
    // last case matters most, since its first two steps were already written when the third was
    // refused.
    EXPECT_EQ(protocol_rows(), before);
  }
}

TEST_F(OutboxDefinitions, AReplaceOfAProtocolWithHistoryNeedsForceAndAbandonsOnlyTheRunningWalk) {
  const Uuid protocol = protocol_with_two_steps();
  const Uuid done = session(protocol, "completed");
  // Starts by closing the quote of the protocol id, and input() adds the optional force and the
  // last brace. The result reads {"protocol_id":"<id>","name":"Walk
  // 2","steps":[...],"force":true}.
  const std::string replacement = R"(","name":"Walk 2","steps":[
      {"step_name":"Only","sort_order":0,"prompts":[{"prompt_text":"What?","sort_order":0}]}])";
  const auto input = [&](const std::string& force) {
    return platform::json::parse_value(R"({"protocol_id":")" + protocol.str() + replacement + force + "}");
  };
  const std::string was = definition(protocol);
  // Without force (or with a force that is no JSON true), nothing changes.
  for (const std::string force : {"", R"(,"force":"true")", R"(,"force":false)"}) {
    SCOPED_TRACE(force);
    // The one completed session is enough history to block the replace. The string "true" and a
    // false give the same refusal as no force at all.
    EXPECT_EQ(
        failed(queue("update_protocol", input(force))),
        "update_protocol: protocol has history (0 in progress, 1 completed, 0 abandoned, 0 responses); set "
        "force to replace it");
    EXPECT_EQ(definition(protocol), was);
    EXPECT_EQ(session_state(done), (std::pair<std::string, bool>{"completed", true}));
  }
  // The tool under approval queues the same replace; approved with force it goes ahead.
  const Uuid running = session(protocol, "in_progress");
  // The second session now counts as in progress, so the numbers change from 0 and 1 to 1 and 1;
  // the counts are taken at approval.
  EXPECT_EQ(
      failed(queued("update_protocol", input(""))),
      "update_protocol: protocol has history (1 in progress, 1 completed, 0 abandoned, 0 responses); set "
      "force to replace it");
  EXPECT_EQ(executed(queued("update_protocol", input(R"(,"force":true)"))),
            (bj::object{{"protocol_id", protocol.str()}, {"status", "updated"}}));
  // Both sessions lose their current step, because the old steps are gone, but the status changes
  // just for the one that was running.
  EXPECT_EQ(session_state(running), (std::pair<std::string, bool>{"abandoned", false}));
  EXPECT_EQ(session_state(done), (std::pair<std::string, bool>{"completed", false}));
  EXPECT_EQ(pool()
                .exec("SELECT string_agg(step_name, ',') FROM protocol_steps WHERE protocol_id = $1",
                      {pg::uuid(protocol)})
                .one()
                .get<std::string>(0),
            "Only");
  EXPECT_EQ(pool()
                .exec("SELECT name FROM protocols WHERE protocol_id = $1", {pg::uuid(protocol)})
                .one()
                .get<std::string>(0),
            "Walk 2");
  // A protocol that still has sessions is not deleted.
  const std::string refused = failed(queue("delete_protocol", bj::object{{"protocol_id", protocol.str()}}));
  // The refusal comes from the database itself, so only the prefix is compared; the row count
  // below confirms that the protocol is still there.
  EXPECT_TRUE(refused.starts_with("Database error: ")) << refused;
  EXPECT_EQ(total("SELECT count(*) FROM protocols WHERE protocol_id = '" + protocol.str() + "'"), 1);
}

TEST_F(OutboxDefinitions, AWorkflowWhoseChainBreaksOrWhosePositionsRepeatIsNotStored) {
  const Uuid leads = entity_type("Leads");
  const Uuid notes = entity_type("Notes");
  // The chain holds from First to Second, which passes on and accepts Leads, and breaks at Third,
  // which accepts Notes. That makes step 3 the earliest place where the check can fail.
  const std::string first = prompt_template("First", {}, leads);
  const std::string second = prompt_template("Second", {leads}, leads);
  const std::string third = prompt_template("Third", {notes}, std::nullopt);
  // The order is passed in and not counted up, so that a test can give two steps the same
  // position.
  const auto steps = [](const std::vector<std::pair<int, std::string>>& list) {
    bj::array out;
    for (const auto& [order, id] : list)
      out.emplace_back(bj::object{{"step_order", order}, {"step_type", "template"}, {"template_id", id}});
    return out;
  };
  const auto workflows = [&] { return count("SELECT count(*) FROM unified_workflows WHERE user_id = $1"); };

  EXPECT_EQ(
      failed(queued("create_workflow",
                    bj::object{{"name", "Chain"}, {"steps", steps({{1, first}, {2, second}, {3, third}})}})),
      "Bad request: Step 2 output type is not in step 3 input types");
  EXPECT_EQ(workflows(), 0);
  // First and Second fit together, so the shared position 1 is the sole fault in this input. The
  // message counts list entries from 0, unlike the chain error above, which names step positions.
  const std::string repeated =
      failed(queue("create_workflow", bj::object{{"name", "Twice"},
                                                 {"execution_mode", "agent"},
                                                 {"steps", steps({{1, first}, {1, second}})}}));
  EXPECT_EQ(repeated, "Bad request: steps[1].step_order: position 1 is already taken by steps[0]");
  EXPECT_EQ(workflows(), 0);
  EXPECT_EQ(
      total("SELECT count(*) FROM unified_workflow_steps s JOIN unified_workflows w USING (workflow_id) "
            "WHERE w.user_id = '" +
            user_.str() + "'"),
      0);
  // The two steps that chain are stored as a template chain.
  auto made = executed(
      queued("create_workflow", bj::object{{"name", "Chain"}, {"steps", steps({{1, first}, {2, second}})}}));
  EXPECT_EQ(made.at("name"), "Chain");
  // The request named no execution mode; the stored one follows from the steps, which are all
  // templates.
  EXPECT_EQ(pool()
                .exec("SELECT execution_mode FROM unified_workflows WHERE workflow_id = $1",
                      {pg::uuid(*Uuid::parse(std::string_view(made.at("workflow_id").as_string())))})
                .one()
                .get<std::string>(0),
            "template_chain");
}

TEST_F(OutboxDefinitions, AnUnattendedUpdateThatLiftsTheGuardrailsWaitsForTheDecision) {
  // The entity type id is random and no such type is created here; the constraint is stored
  // nevertheless.
  const std::string constraint =
      R"([{"entity_type_id":")" + Uuid::v4().str() + R"(","column":"status","allowed_values":["open"]}])";
  auto made = direct(
      "create_workflow",
      platform::json::parse_value(
          R"({"name":"Guarded","steps":[{"step_order":1,"step_type":"user_prompt","content":"x"}],"row_write_constraints":)" +
          constraint + "}"),
      user_);
  // A guarded create widens nothing, so it was written at once.
  ASSERT_EQ(made.at("status"), "created");
  const std::string id(made.at("workflow_id").as_string());
  const auto guardrails = [&] {
    return pool()
        .exec("SELECT row_write_constraints::text FROM unified_workflows WHERE workflow_id = $1",
              {pg::uuid(*Uuid::parse(id))})
        .one()
        .get<std::string>(0);
  };
  const std::string guarded = guardrails();
  // If the constraint had not been stored, the later comparisons would hold without proving
  // anything, so the test stops here.
  ASSERT_NE(guarded, "[]");
  const auto lift =
      platform::json::parse_value(R"({"workflow_id":")" + id + R"(","row_write_constraints":[]})");
  // Called without approval, as a run without review calls it: queued all the same.
  const Uuid rejected = queued("update_workflow", lift, false);
  // A rejection closes the queued row without running it, so the guardrails read below must equal
  // the earlier text.
  ASSERT_EQ(call("POST", "/" + rejected.str() + "/reject").status, 200);
  EXPECT_EQ(status_of(rejected), "rejected");
  EXPECT_EQ(guardrails(), guarded);
  // The rejected row is spent, so the same change is queued anew. The check that follows shows
  // that queuing alone alters nothing; the list becomes empty after the approval.
  const Uuid approved_id = queued("update_workflow", lift, false);
  EXPECT_EQ(guardrails(), guarded);
  EXPECT_EQ(executed(approved_id),
            (bj::object{{"name", "Guarded"}, {"status", "updated"}, {"workflow_id", id}}));
  EXPECT_EQ(guardrails(), "[]");
}

}  // namespace
