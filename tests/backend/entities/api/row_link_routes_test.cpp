// The row link routes over a real listener, on types with native tables and types whose rows live
// in the shared table: the link that answers the existing one, the unlink, the linked rows newest
// first, per-row counts and pairs, and the reference backfill.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "entity_api_support.hpp"
#include "error.hpp"
#include "services/entities/entity_relationship_service.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace relationships = zarvo_backend::services::entity_relationship_service;

// Exercises the relationship endpoints by HTTP and then checks the stored state with direct SQL,
// so an answer and its effect are tested separately. The fixture inserts rows straight into their
// tables, while relationships and links go through the API. A relationship must exist before a
// link can be posted to it, but the rows that the link names need not. Requests run as the suite's
// caller until a test overrides the user id in the environment. Two tests add threads or an open
// transaction to force concurrent writes to the same link or relationship.
constexpr const char* kEmailField = R"([{"name":"email","field_type":"text","required":false}])";

class RowLinkRoutes : public EntityApiSuite {
 protected:
  // A row of a native type; its id.
  static Uuid native_row(const Uuid& type, const Uuid& user, const std::string& columns = "",
                         const std::string& values = "", std::vector<pg::Param> params = {}) {
    // The user id goes in front and becomes $1, so placeholders in `values` must start at $2 and
    // follow the order of `params`.
    params.insert(params.begin(), pg::uuid(user));
    // `columns` and `values` are spliced in after the user id, so each must bring its own leading
    // comma, such as ", name" with ", 'old'". With both empty the row gets just its owner and the
    // table's defaults. The type must have a native table, since the result of table_of is
    // dereferenced unchecked.
    return pool()
        .exec("INSERT INTO " + pg::quote_ident(*table_of(type)) + " (user_id" + columns + ") VALUES ($1" +
                  values + ") RETURNING row_id",
              params)
        .one()
        .get<Uuid>(0);
  }
  // Moves the creation time into the past, so a test of the newest-first order does not depend on
  // how close together two inserts ran.
  static void age(const Uuid& type, const Uuid& row, int minutes) {
    pool().exec("UPDATE " + pg::quote_ident(*table_of(type)) +
                    " SET created_at = now() - make_interval(mins => $2::int) WHERE row_id = $1",
                {pg::uuid(row), pg::int8(minutes)});
  }
  Uuid relationship(const Uuid& source, const Uuid& target, const std::string& name) const {
    auto answer =
        call("POST", "/api/orchestration/relationships",
             R"({"source_entity_type_id":")" + source.str() + R"(","target_entity_type_id":")" +
                 target.str() + R"(","relationship_type":"many_to_many","name":")" + name + R"("})");
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(answer.status, 201) << answer.body;
    return *Uuid::parse(json(answer).at("relationship_id").as_string());
  }
  // Hands back the answer unchecked, so that the same helper serves the tests that expect a 404.
  HttpAnswer link(const Uuid& relationship, const Uuid& source, const Uuid& target) const {
    return call("POST", "/api/orchestration/relationships/" + relationship.str() + "/links",
                R"({"source_row_id":")" + source.str() + R"(","target_row_id":")" + target.str() + R"("})");
  }
  // Counts in the table itself with no filter on the user, so the number stays meaningful while
  // requests run as somebody else.
  static std::int64_t links_of(const Uuid& relationship) {
    return pool()
        .exec("SELECT count(*) FROM custom_entity_row_links WHERE relationship_id = $1",
              {pg::uuid(relationship)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(RowLinkRoutes, ALinkPostedTwiceAnswersTheSameLinkAndUnlinkIsIdempotent) {
  const auto tasks = create_type("Tasks", kNameField);
  const auto rel = relationship(tasks, tasks, "parent");
  const auto a = native_row(tasks, caller_);
  const auto b = native_row(tasks, caller_);

  auto first = link(rel, a, b);
  auto second = link(rel, a, b);
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  // The whole bodies are compared, so the repeat must give back the same link and not merely
  // succeed. The status does not tell the two apart: both are 201.
  EXPECT_EQ(json(first), json(second));
  EXPECT_EQ(links_of(rel), 1);
  // A self-link and a link to a row that does not exist are stored.
  EXPECT_EQ(link(rel, a, a).status, 201);
  EXPECT_EQ(link(rel, a, Uuid::v4()).status, 201);
  // One link from the two equal posts, plus the self-link and the one to a missing row.
  EXPECT_EQ(links_of(rel), 3);

  const std::string path = "/api/orchestration/relationships/" + rel.str() + "/links/";
  EXPECT_EQ(call("DELETE", path + a.str() + "/" + b.str()).status, 204);
  // Nothing is left to delete this time, and the answer is still 204.
  EXPECT_EQ(call("DELETE", path + a.str() + "/" + b.str()).status, 204);
  EXPECT_EQ(links_of(rel), 2);
  // rfind with position 0 can match at the start of the body only, which makes this a prefix
  // check.
  EXPECT_EQ(call("DELETE", path + a.str() + "/x").body.rfind("Invalid URL: ", 0), 0u);
  auto bad_body = call("POST", "/api/orchestration/relationships/" + rel.str() + "/links",
                       R"({"source_row_id":")" + a.str() + R"("})");
  // The body parses as JSON but lacks target_row_id, which is answered with 422.
  EXPECT_EQ(bad_body.status, 422);

  // Another user's relationship is not found for every route.
  ScopedEnv as_other("ZARVO_ORG_USER_ID", new_user().str().c_str());
  // The list is built in full before the loop body runs, so all three requests have been made by
  // the time the first status is checked.
  for (auto answer :
       {link(rel, a, b), call("DELETE", path + a.str() + "/" + a.str()), call("GET", path + a.str())}) {
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(message(answer), "not found");
  }
  // The self-link and the link to the missing row remain. A post that got through would add a→b
  // again, and a deletion that got through would take a→a away.
  EXPECT_EQ(links_of(rel), 2);
}

// Twenty posts of one new link at once: every one answers the one stored link.
TEST_F(RowLinkRoutes, ParallelPostsOfOneLinkAllAnswerTheStoredLink) {
  const auto tasks = create_type("Tasks", kNameField);
  const auto rel = relationship(tasks, tasks, "parent");
  const auto a = native_row(tasks, caller_);
  const auto b = native_row(tasks, caller_);
  std::vector<std::future<HttpAnswer>> posts;
  // The async policy gives each post its own thread; the default policy may defer a call until
  // get(), which would run the posts one after another. The captured references stay valid because
  // futures from std::async wait in their destructors, and `posts` is destroyed before the ids it
  // uses.
  for (int i = 0; i < 20; ++i)
    posts.push_back(std::async(std::launch::async, [&] { return link(rel, a, b); }));
  std::set<std::string> ids;
  for (auto& p : posts) {
    const auto answer = p.get();
    EXPECT_EQ(answer.status, 201) << answer.body;
    // Ids are taken from successful answers only, since an error body need not carry a link_id;
    // its status has already been reported above.
    if (answer.status == 201) ids.insert(std::string(json(answer).at("link_id").as_string()));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(links_of(rel), 1);

  // The same through the service, many fresh pairs, each posted by twelve threads at once.
  for (int round = 0; round < 10; ++round) {
    // A new source each round makes the pair unknown again, so every round races on the first
    // insert. No row is created for it, as a link does not require one.
    const auto source = Uuid::v4();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 12; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        // An error is turned into text and compared along with the ids, so one failed call among
        // successful ones makes a second value in the set and fails the round.
        try {
          return relationships::link_rows(pool(), caller_, rel, source, b).link_id.str();
        } catch (const zarvo_backend::error::AppError& e) {
          return std::string("error: ") + e.display();
        }
      }));
    std::set<std::string> answers;
    for (auto& c : calls) answers.insert(c.get());
    EXPECT_EQ(answers.size(), 1u) << *answers.begin();
  }
}

// A link posted while the deletion of its relationship holds the relationship: once the deletion
// commits, the link answers that the relationship is not found and nothing is stored.
TEST_F(RowLinkRoutes, ALinkRacingTheDeletionOfItsRelationshipAnswersNotFound) {
  const auto tasks = create_type("Tasks", kNameField);
  const auto rel = relationship(tasks, tasks, "parent");
  const auto a = native_row(tasks, caller_);
  const auto b = native_row(tasks, caller_);

  auto deletion = pool().begin();
  // Until the commit, other sessions still see the relationship, so the post gets past its lookup,
  // while the lock on the deleted row stops it from finishing.
  deletion.exec("DELETE FROM custom_entity_relationships WHERE relationship_id = $1", {pg::uuid(rel)});
  // Needs a thread of its own: the post cannot answer before the commit below, so waiting for it
  // here would hang the test.
  auto post = std::async(std::launch::async, [&] { return link(rel, a, b); });
  // The post has found the relationship and waits at its insert for the deletion's row lock.
  zarvo_test::wait_for_lock_waits(url());
  // Committing only after the wait is seen fixes the order of events. An earlier commit could let
  // the post miss the relationship at its first lookup, which would not test the race.
  deletion.commit();

  const auto answer = post.get();
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(message(answer), "not found");
  EXPECT_EQ(links_of(rel), 0);
}

TEST_F(RowLinkRoutes, LinkedRowsOfANativeRowComeNewestFirstFromNativeAndSharedTargets) {
  const auto projects = create_type("Projects", kNameField);
  const auto people = create_shared_type(caller_, kEmailField);
  const auto tasks = create_type("Tasks", kNameField);
  const auto to_projects = relationship(tasks, projects, "project");
  const auto to_people = relationship(tasks, people, "lead");
  const auto task = native_row(tasks, caller_);
  const auto old_project = native_row(projects, caller_, ", name", ", 'old'");
  const auto new_project = native_row(projects, caller_, ", name", ", 'new'");
  age(projects, old_project, 10);
  const auto person = shared_row(people, caller_, R"({"email":"a@x.org"})");
  const auto foreign_project = native_row(projects, new_user(), ", name", ", 'theirs'");
  // All four links are accepted, including those to a missing row and to another user's row.
  // Storing a link does not vet its target; the read below does the filtering.
  for (const auto& target : {old_project, new_project, Uuid::v4(), foreign_project})
    ASSERT_EQ(link(to_projects, task, target).status, 201);
  ASSERT_EQ(link(to_people, task, person).status, 201);

  const std::string base = "/api/orchestration/relationships/";
  auto answer = call("GET", base + to_projects.str() + "/links/" + task.str());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto rows = json(answer).at("data").as_array();
  // Four links but two rows: the missing target has nothing to show, and the other user's project
  // is left out.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("row_id").as_string(), new_project.str());
  EXPECT_EQ(rows[0].at("data").at("name").as_string(), "new");
  EXPECT_EQ(rows[0].at("entity_type_id").as_string(), projects.str());
  EXPECT_EQ(rows[1].at("row_id").as_string(), old_project.str());

  const auto shared =
      json(call("GET", base + to_people.str() + "/links/" + task.str())).at("data").as_array();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].at("data").at("email").as_string(), "a@x.org");
  // Only the outgoing direction: a row that is only ever a target lists nothing.
  EXPECT_EQ(call("GET", base + to_projects.str() + "/links/" + new_project.str()).body, R"({"data":[]})");
}

TEST_F(RowLinkRoutes, CountsAndPairsCoverNativeRowsAndASelfLinkCountsTwice) {
  const auto tasks = create_type("Tasks", kNameField);
  const auto projects = create_type("Projects", kNameField);
  const auto parent = relationship(tasks, tasks, "parent");
  const auto project = relationship(tasks, projects, "project");
  const auto a = native_row(tasks, caller_);
  const auto b = native_row(tasks, caller_);
  const auto p = native_row(projects, caller_);
  for (const auto& [rel, s, t] : std::vector<std::tuple<Uuid, Uuid, Uuid>>{
           {parent, a, b}, {parent, a, a}, {project, a, p}, {project, b, p}})
    ASSERT_EQ(link(rel, s, t).status, 201);

  using Key = std::tuple<std::string, std::string, std::string>;
  // Keyed by row, relationship and name, so the comparison does not depend on the order in which
  // the counts are listed.
  std::map<Key, std::int64_t> counts;
  auto answer = call("GET", "/api/orchestration/entity-types/" + tasks.str() + "/row-link-counts");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Naming the parsed answer keeps it alive through the loop, which walks a reference into it.
  const auto count_list = json(answer);
  for (const auto& c : count_list.at("data").as_array())
    counts[{std::string(c.at("row_id").as_string()), std::string(c.at("relationship_id").as_string()),
            std::string(c.at("relationship_name").as_string())}] = c.at("link_count").as_int64();
  // Both ends of a link count. Under "parent", a has one from a→b and two from a→a, which makes 3,
  // while b has 1 as a target. The project row p is absent because the request asks for rows of
  // Tasks.
  EXPECT_EQ(counts, (std::map<Key, std::int64_t>{{{a.str(), parent.str(), "parent"}, 3},
                                                 {{b.str(), parent.str(), "parent"}, 1},
                                                 {{a.str(), project.str(), "project"}, 1},
                                                 {{b.str(), project.str(), "project"}, 1}}));

  const auto pairs =
      json(call("GET", "/api/orchestration/entity-types/" + projects.str() + "/row-link-pairs"))
          .at("data")
          .as_array();
  // A multiset, so that a pair listed twice would show up as an extra element.
  std::multiset<std::string> linked;
  for (const auto& pair : pairs) {
    // row_id is the end that belongs to the requested type, even though p is the target of both
    // links; linked_row_id is the other end.
    EXPECT_EQ(pair.at("row_id").as_string(), p.str());
    EXPECT_EQ(pair.at("relationship_name").as_string(), "project");
    linked.insert(std::string(pair.at("linked_row_id").as_string()));
  }
  EXPECT_EQ(linked, (std::multiset<std::string>{a.str(), b.str()}));
  const auto task_pairs =
      json(call("GET", "/api/orchestration/entity-types/" + tasks.str() + "/row-link-pairs"))
          .at("data")
          .as_array();
  EXPECT_EQ(task_pairs.size(), 6u);  // a→b, b←a, a→a twice, a→p, b→p
  // Checks the order by row id and then relationship name. Equal neighbours are allowed, since a
  // has three pairs under "parent".
  for (std::size_t i = 1; i < task_pairs.size(); ++i) {
    const auto before = std::make_pair(std::string(task_pairs[i - 1].at("row_id").as_string()),
                                       std::string(task_pairs[i - 1].at("relationship_name").as_string()));
    const auto here = std::make_pair(std::string(task_pairs[i].at("row_id").as_string()),
                                     std::string(task_pairs[i].at("relationship_name").as_string()));
    EXPECT_LE(before, here);
  }

  // An unknown type and another user's type both give an empty list.
  for (const auto& id : {Uuid::v4(), create_shared_type(new_user(), kNameField)}) {
    EXPECT_EQ(call("GET", "/api/orchestration/entity-types/" + id.str() + "/row-link-counts").body,
              R"({"data":[]})");
    EXPECT_EQ(call("GET", "/api/orchestration/entity-types/" + id.str() + "/row-link-pairs").body,
              R"({"data":[]})");
  }
}

TEST_F(RowLinkRoutes, BackfillLinksNativeAndSharedRowsOnceFromUuidsAndTargetFieldValues) {
  EXPECT_EQ(call("POST", "/api/orchestration/relationships/backfill-links").body, R"({"links_created":0})");

  const auto projects = create_type("Projects", kNameField);
  const auto people = create_shared_type(caller_, kEmailField);
  const auto apollo = native_row(projects, caller_, ", name", ", 'Apollo'");
  const auto zeus = native_row(projects, caller_, ", name", ", 'Zeus'");
  const auto person = shared_row(people, caller_, R"({"email":"a@x.org"})");
  // A native type whose reference fields the type's creation turns into relationships.
  const auto tasks = create_type(
      "Tasks", R"([{"name":"project","field_type":"text","required":false,"reference_entity_type_id":")" +
                   projects.str() + R"("},{"name":"lead","field_type":"text","required":false,)" +
                   R"("reference_entity_type_id":")" + people.str() + R"("}])");
  // $1 is already the user id, so the references begin at $2. The second task leaves lead unset
  // and can yield one link only.
  native_row(tasks, caller_, ", project, lead", ", $2, $3", {pg::uuid(apollo), pg::uuid(person)});
  native_row(tasks, caller_, ", project", ", $2", {pg::uuid(zeus)});
  // A shared type whose references name target rows by a field value.
  const auto notes = create_shared_type(
      caller_,
      R"([{"name":"topic","field_type":"text","required":false,"reference_entity_type_id":")" +
          projects.str() + R"(","reference_target_field":"name"},{"name":"who","field_type":"text",)" +
          R"("required":false,"reference_entity_type_id":")" + people.str() +
          R"(","reference_target_field":"email"},{"name":"loose","field_type":"text","required":false,)" +
          R"("reference_entity_type_id":")" + people.str() + R"("}])");
  // These relationships carry the names of the note's reference fields. None is made here for
  // "loose", whose value matches no row anyway.
  const auto topic = relationship(notes, projects, "topic");
  const auto who = relationship(notes, people, "who");
  shared_row(notes, caller_,
             R"({"topic":["","Zeus",")" + apollo.str() + R"(","Nobody"],"who":"a@x.org","loose":")" +
                 Uuid::v4().str() + R"("})");

  auto first = call("POST", "/api/orchestration/relationships/backfill-links");
  ASSERT_EQ(first.status, 200) << first.body;
  // The first task gives two links and the second one. The note gives two for topic, Zeus by name
  // and Apollo by id, and one for who by email; the empty string and "Nobody" match nothing. That
  // is 3 + 3 = 6.
  EXPECT_EQ(first.body, R"({"links_created":6})");
  EXPECT_EQ(call("POST", "/api/orchestration/relationships/backfill-links").body, R"({"links_created":0})");

  EXPECT_EQ(links_of(topic), 2);
  EXPECT_EQ(links_of(who), 1);
  const auto task_rels =
      json(call("GET", "/api/orchestration/entity-types/" + tasks.str() + "/relationships"));
  for (const auto& r : task_rels.at("data").as_array()) {
    // Keeps to the relationships that start at Tasks, where both tasks name a project and one
    // names a lead.
    if (r.at("source_entity_type_id").as_string() == tasks.str()) {
      EXPECT_EQ(links_of(*Uuid::parse(r.at("relationship_id").as_string())),
                r.at("name").as_string() == "project" ? 2 : 1);
    }
  }
  // The linked rows of the shared note, through the native target's table.
  const auto note_row =
      pool()
          .exec("SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(notes)})
          .one()
          .get<Uuid>(0);
  const auto topics =
      json(call("GET", "/api/orchestration/relationships/" + topic.str() + "/links/" + note_row.str()));
  EXPECT_EQ(topics.at("data").as_array().size(), 2u);
}

}  // namespace
}  // namespace zarvo_entity_api_test
