// The built-in protocol library seeded with the schema: counts, owner, slots and edges, no
// graph warning in the list, the dependents the walk marks stale, a second run that changes
// nothing, and a database without users that gets no library.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "backend/entities/api/entity_api_support.hpp"
#include "migrations.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_dag.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace dag = zarvo_backend::services::protocol_dag;
using platform::Uuid;

// seed_sql() looks the migration up by this number, so it must change together with the version of
// the seed migration.
constexpr std::int64_t kSeedVersion = 20261218600002;
// The expected owner of the library, and the acting user in the list test. It is spliced into SQL
// text between quotes, so it has to stay a plain UUID literal.
constexpr const char* kDefaultUser = "a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1";
// Left out of the count by prompt type, and walked on its own in the dependents test. The
// rationale query repeats the same id as a literal, so the two must change together.
constexpr const char* kDeep = "10000000-0000-4000-a000-000000000020";

// Finds the seed by version. A miss is recorded with ADD_FAILURE because the fatal assertions of
// gtest need a void function. The recorded failure matters: running an empty text would leave the
// library as it was, and the comparison of states would then pass.
std::string_view seed_sql() {
  for (const auto& m : zarvo_backend::migrations::migrator())
    if (m.version == kSeedVersion) return m.sql;
  ADD_FAILURE() << "seed migration not embedded";
  return {};
}

// Everything the seed writes, as one text (ids, owners, orders, texts, types, slots, edges).
std::string library_state(pg::Pool& pool) {
  // In SQL, joining text with NULL gives NULL, and string_agg skips NULLs, so a row with an
  // unguarded null column would drop out of the digest; hence the coalesce around the nullable
  // parts. ORDER BY t makes the digest independent of the order in which rows are read. The LEFT
  // JOIN keeps steps that have no prompts. With no rows at all the result is "0:".
  return pool
      .exec(
          "SELECT count(*)::text || ':' || coalesce(md5(string_agg(t, '|' ORDER BY t)), '') FROM ("
          "SELECT p.protocol_id::text || p.user_id::text || p.name || p.protocol_type::text || "
          "coalesce(p.variant_of_protocol_id::text, '') || s.step_id::text || s.sort_order || s.step_name || "
          "coalesce(s.depends_on_step_id::text, '') || coalesce(q.prompt_id::text, '') || "
          "coalesce(q.prompt_text, '') || coalesce(q.slot_name, '') AS t FROM protocols p "
          "JOIN protocol_steps s USING (protocol_id) LEFT JOIN protocol_prompts q USING (step_id)) x")
      .one()
      .get<std::string>(0);
}

class BuiltinProtocols : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // Reads column 0 as 64 bits because count(*) is a bigint in PostgreSQL.
  static std::int64_t scalar(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }
};

// The protocols are counted twice, by id prefix and by owner, and both must give 21. The totals of
// steps and prompts carry no filter, so they hold only while nothing else in the database has
// added protocols.
TEST_F(BuiltinProtocols, AFreshDatabaseHoldsTheLibraryOwnedByTheDefaultUser) {
  EXPECT_EQ(scalar("SELECT count(*) FROM protocols WHERE protocol_id::text LIKE '10000000-0000-4000-a000-%'"),
            21);
  EXPECT_EQ(scalar(std::string("SELECT count(*) FROM protocols WHERE user_id = '") + kDefaultUser + "'"), 21);
  EXPECT_EQ(scalar("SELECT count(*) FROM protocol_steps"), 92);
  EXPECT_EQ(scalar("SELECT count(*) FROM protocol_prompts"), 406);
  EXPECT_EQ(scalar("SELECT count(*) FROM protocol_steps WHERE depends_on_step_id IS NOT NULL"), 14);
  // Groups the prompts by type for every protocol but the deep one. The expected figures add up to
  // 211 + 48 + 1 + 1 + 133 = 394, which leaves 12 of the 406 prompts to the deep protocol.
  auto by_type =
      pool()
          .exec(
              "SELECT string_agg(t || '=' || n, ',' ORDER BY t) FROM (SELECT q.prompt_type::text AS t, "
              "count(*) AS n FROM protocol_prompts q JOIN protocol_steps s USING (step_id) WHERE "
              "s.protocol_id <> $1 GROUP BY 1) x",
              {pg::uuid(*Uuid::parse(kDeep))})
          .one()
          .get<std::string>(0);
  EXPECT_EQ(by_type, "free_text=211,list=48,scale=1,score_matrix=1,yes_no=133");
  EXPECT_EQ(scalar("SELECT count(*) FROM protocol_prompts q JOIN protocol_steps s USING (step_id) WHERE "
                   "s.protocol_id <> '10000000-0000-4000-a000-000000000020' AND q.rationale IS NOT NULL"),
            22);
  // Pins each named slot to its protocol: six slots, three of them in the deep protocol. The sort
  // is by slot name alone, so a second slot of the same name would leave the order of the two
  // open.
  EXPECT_EQ(pool()
                .exec("SELECT string_agg(q.slot_name || '@' || p.name, ',' ORDER BY q.slot_name) FROM "
                      "protocol_prompts q "
                      "JOIN protocol_steps s USING (step_id) JOIN protocols p USING (protocol_id) WHERE "
                      "q.slot_name IS "
                      "NOT NULL")
                .one()
                .get<std::string>(0),
            "goal@Best Plan,investment_subject@Investment Decision (Deep),option@Option Analysis,"
            "resistance@Leverage Analysis,risk_factors@Investment Decision (Deep),thesis@Investment Decision "
            "(Deep)");
  auto scale =
      pool()
          .exec(
              "SELECT q.scale_min, q.scale_max, q.sort_order, s.step_name FROM protocol_prompts q JOIN "
              "protocol_steps s USING (step_id) WHERE q.prompt_type = 'scale'")
          .one();
  EXPECT_EQ(scale.get<std::int16_t>(0), 0);
  EXPECT_EQ(scale.get<std::int16_t>(1), 10);
  EXPECT_EQ(scale.get<std::int32_t>(2), 7);
  EXPECT_EQ(scale.get<std::string>(3), "Impact Assessment");
  // The scale prompt read above already has both bounds, so a total of 1 means that no other
  // prompt carries either bound.
  EXPECT_EQ(
      scalar("SELECT count(*) FROM protocol_prompts WHERE scale_min IS NOT NULL OR scale_max IS NOT NULL"),
      1);
}

TEST_F(BuiltinProtocols, TheOwnerSeesTheLibraryWithoutWarnings) {
  // The caller's setting ends first, so the environment is as before once this one ends.
  acting_.reset();
  acting_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_ORG_USER_ID", kDefaultUser);
  auto list = json(call("GET", "/api/orchestration/protocols"));
  const auto& data = list.at("data").as_array();
  // Fatal on purpose: with an empty list the loop below would check nothing and still pass. The
  // bound is a minimum, so further protocols in the list do no harm.
  ASSERT_GE(data.size(), 21u);
  for (const auto& item : data)
    EXPECT_TRUE(item.at("validation_warnings").as_array().empty()) << item.at("name");
  // Deleting a protocol that others name as variant and link is refused.
  auto refused = call("DELETE", "/api/orchestration/protocols/10000000-0000-4000-a000-000000000002");
  // The refusal reaches the client as a 500, not as a 4xx status. The count that follows shows
  // that the row itself survived the request.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(
      scalar("SELECT count(*) FROM protocols WHERE protocol_id = '10000000-0000-4000-a000-000000000002'"), 1);
}

// Loads the real steps from the database and runs the dependency walk on them, then compares step
// names instead of ids so that a failure can be read. Both maps rely on step names being unique
// within this protocol.
TEST_F(BuiltinProtocols, DependentsInTheDeepInvestmentProtocol) {
  std::vector<dag::DagNode> nodes;
  std::map<std::string, Uuid> by_name;
  std::map<Uuid, std::string> name_of;
  for (const auto& row :
       pool().exec("SELECT step_id, sort_order, depends_on_step_id, protocol_id, step_name FROM "
                   "protocol_steps WHERE protocol_id = $1 ORDER BY sort_order",
                   {pg::uuid(*Uuid::parse(kDeep))})) {
    // Columns 0 to 3 are selected in the order of the node's fields, so a change to the SELECT
    // list must be mirrored here. Column 4, the name, goes only into the maps.
    nodes.push_back(
        {row.get<Uuid>(0), row.get<std::int32_t>(1), row.get<std::optional<Uuid>>(2), row.get<Uuid>(3)});
    by_name[row.get<std::string>(4)] = nodes.back().step_id;
    name_of[nodes.back().step_id] = row.get<std::string>(4);
  }
  ASSERT_EQ(nodes.size(), 12u);
  // at() throws for a name that is not in the protocol, so a renamed step fails the test instead
  // of passing as a step without dependents.
  auto names = [&](const std::string& source) {
    std::vector<std::string> out;
    for (const auto& id : dag::transitively_dependent(nodes, by_name.at(source)).steps)
      out.push_back(name_of.at(id));
    return out;
  };
  EXPECT_EQ(names("Market Position Analysis"),
            (std::vector<std::string>{"Bull Case", "Bear Case & Risks", "Valuation Check",
                                      "Catalyst Identification", "Position Sizing", "Entry & Exit Plan",
                                      "Pre-mortem", "Go / No-Go Decision"}));
  EXPECT_EQ(names("Position Sizing"), (std::vector<std::string>{"Entry & Exit Plan", "Go / No-Go Decision"}));
  // Pre-mortem is listed here but not under Position Sizing, though it sorts after both. It is
  // therefore reached by an edge that bypasses Position Sizing, which a plain cut by sort order
  // would not show.
  EXPECT_EQ(names("Bear Case & Risks"), (std::vector<std::string>{"Position Sizing", "Entry & Exit Plan",
                                                                  "Pre-mortem", "Go / No-Go Decision"}));
  EXPECT_TRUE(names("Go / No-Go Decision").empty());
}

TEST_F(BuiltinProtocols, RunningTheSeedAgainChangesNothingAndKeepsUserEdits) {
  // Stands in for a user's edit. Both changed columns are part of library_state(), so a second run
  // that restored either would alter the digest.
  pool().exec(
      "UPDATE protocol_prompts SET slot_name = NULL, prompt_text = 'My goal?' WHERE slot_name = 'goal'");
  // Taken after the edit, so the comparison covers the edited prompt as well as the untouched
  // rows.
  const auto before = library_state(pool());
  pool().acquire()->batch(seed_sql());
  EXPECT_EQ(library_state(pool()), before);
}

TEST(BuiltinProtocolsWithoutUsers, NoUserMeansNoLibrary) {
  zarvo_test::TestDatabase db(false);
  std::vector<zarvo_backend::migrations::Migration> set;
  // Copies every migration except the one that creates the default user. It is picked by its exact
  // description; if that text changes, the user is seeded after all and the count of users below
  // fails first.
  for (const auto& m : zarvo_backend::migrations::migrator())
    if (m.description != "seed default user") set.push_back(m);
  zarvo_backend::migrations::run(db.pool(), set);
  // Confirms the precondition before the library is looked at: the zero counts below mean
  // something only if there really is no user.
  EXPECT_EQ(db.pool().exec("SELECT count(*) FROM users").one().get<std::int64_t>(0), 0);
  EXPECT_EQ(db.pool().exec("SELECT count(*) FROM protocols").one().get<std::int64_t>(0), 0);
  EXPECT_EQ(db.pool().exec("SELECT count(*) FROM protocol_steps").one().get<std::int64_t>(0), 0);
}

}  // namespace
