// Applying and exporting blueprints on the suite's database: every seeded system blueprint builds
// its group, native types, relationships, views and templates; cycles and self-references resolve;
// an export applies again; an apply holds one connection, and two at once build two groups.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/blueprint_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace bp = zarvo_backend::services::blueprint_service;
namespace models = zarvo_backend::models::orchestration;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Row counts on user-owned tables filter on user_id, and the tests make their users afresh, so
// rows of other tests do not disturb the totals. Keep that filter when adding a count.
class BlueprintServiceTest : public zarvo_test::DatabaseSuite {
 protected:
  // Supplies user_id alone, so the insert works as long as other columns of users are nullable or
  // have defaults.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }
  // sql must give one row whose first column is a bigint, as SELECT count(*) does.
  static std::int64_t count(const std::string& sql, std::vector<pg::Param> params) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  // The stored blueprint is called "Mine" whatever name the manifest holds. Group names are built
  // from this one: the cycle test's manifest says "Loop", yet its group comes out as "Mine".
  static Uuid user_blueprint(const Uuid& user, const std::string& manifest) {
    models::CreateBlueprintRequest request;
    request.name = "Mine";
    request.manifest = platform::json::parse_value(manifest);
    return bp::create_blueprint(pool(), user, request).blueprint_id;
  }
  // Reads the type back through the service rather than from the apply response, so the caller
  // sees the reference ids as they ended up in storage.
  static std::vector<models::FieldDefinition> fields_of(const Uuid& user, const Uuid& type) {
    return models::read_field_definitions(
        zarvo_backend::services::entity_type_service::get_entity_type(pool(), type, user).field_definitions);
  }
};

// The relationships an application makes: one per reference field whose ref the manifest defines,
// and each explicit one whose name, source and target no earlier one has.
struct Expected {
  // Tuples of field name, source ref and target ref. Being a set, it holds a repeated triple once.
  std::set<std::tuple<std::string, std::string, std::string>> derived;
  std::int64_t explicit_created = 0;
};

// Works the relationships out from the manifest alone, independently of the service. For the
// manifest in the cycle test it would derive (to_b, a, b), (parent, a, a) and (to_a, b, a), drop
// "nowhere" because "zzz" is not defined, skip the explicit "to_b" as a duplicate and count
// "pairs": 3 derived and 1 explicit, 4 in all.
Expected expected_relationships(const models::BlueprintManifest& manifest) {
  std::set<std::string> refs;
  // Gathers the refs of all types before looking at fields, since a field may point to a type that
  // comes later in the manifest.
  for (const auto& t : manifest.entity_types) refs.insert(t.ref);
  Expected out;
  for (const auto& t : manifest.entity_types)
    for (const auto& f : t.field_definitions)
      if (f.reference_entity_type_ref && refs.count(*f.reference_entity_type_ref))
        out.derived.insert({f.name, t.ref, *f.reference_entity_type_ref});
  // A copy, so that explicit entries do not end up in out.derived, whose members the caller looks
  // up one by one as reference fields.
  auto taken = out.derived;
  // insert().second is false for a triple already present, so an explicit relationship that
  // repeats a derived one, or an earlier explicit one, adds nothing to the count.
  for (const auto& r : manifest.relationships)
    if (taken.insert({r.name, r.source_ref, r.target_ref}).second) ++out.explicit_created;
  return out;
}

TEST_F(BlueprintServiceTest, EverySystemBlueprintAppliesWithItsManifestsCounts) {
  const auto blueprints = pool().exec(
      "SELECT blueprint_id, name, manifest::text FROM orchestration_blueprints WHERE is_system ORDER BY "
      "name");
  // Pins the size of the seed, so adding or removing a system blueprint means changing this
  // number. It also keeps the loop below from passing over an empty result.
  ASSERT_EQ(blueprints.size(), 33);
  for (auto row : blueprints) {
    const auto id = row.get<Uuid>(0);
    const auto name = row.get<std::string>(1);
    SCOPED_TRACE(name);
    const auto manifest = models::read_manifest(platform::json::parse_value(row.get<std::string>(2)));
    // A new user for each blueprint lets the per-user totals below stand for this one apply.
    const Uuid user = new_user();

    const auto applied = bp::apply_blueprint(pool(), user, id, std::string("Project X"));
    // The prefix goes in front of the blueprint's name with one blank between them; the type names
    // below follow the same rule.
    EXPECT_EQ(applied.group_name, "Project X " + name);
    EXPECT_EQ(
        count("SELECT count(*) FROM entity_groups WHERE group_id = $1 AND user_id = $2 AND name = $3 AND "
              "source_blueprint_id = $4",
              {pg::uuid(applied.group_id), pg::uuid(user), pg::text(applied.group_name), pg::uuid(id)}),
        1);
    // Must hold before the loop, which uses one index for both lists. A failed ASSERT ends the
    // whole test, so later blueprints are then not tried.
    ASSERT_EQ(applied.entity_types_created.size(), manifest.entity_types.size());
    std::map<std::string, Uuid> ids;
    for (std::size_t i = 0; i < manifest.entity_types.size(); ++i) {
      // Created types come back in manifest order. The name carries the prefix while the ref stays
      // as the manifest has it, which lets ids map manifest refs to the new type ids.
      const auto& created = applied.entity_types_created[i];
      EXPECT_EQ(created.name, "Project X " + manifest.entity_types[i].name);
      EXPECT_EQ(created.ref_name, manifest.entity_types[i].ref);
      ids[created.ref_name] = created.entity_type_id;
      // table_name is read as an optional because a type without a native table would have NULL
      // there. The group_id condition also proves that the type was placed in the new group.
      const auto table = pool()
                             .exec(
                                 "SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1 AND "
                                 "group_id = $2",
                                 {pg::uuid(created.entity_type_id), pg::uuid(applied.group_id)})
                             .one()
                             .get<std::optional<std::string>>(0);
      ASSERT_TRUE(table) << created.name;
      // pg_class is the PostgreSQL catalogue of relations, so this shows the table really exists
      // and is not just recorded by name.
      EXPECT_EQ(count("SELECT count(*) FROM pg_class WHERE relname = $1", {pg::text(*table)}), 1);
    }

    const auto expected = expected_relationships(manifest);
    // relationships_created reports the explicit ones alone; those made from reference fields are
    // left out of it and are checked against the table instead.
    EXPECT_EQ(static_cast<std::int64_t>(applied.relationships_created), expected.explicit_created);
    for (const auto& [field, source, target] : expected.derived)
      EXPECT_EQ(count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1 AND "
                      "source_entity_type_id = $2 AND target_entity_type_id = $3 AND name = $4",
                      {pg::uuid(user), pg::uuid(ids.at(source)), pg::uuid(ids.at(target)), pg::text(field)}),
                1)
          << field;
    // The lookups above prove that the derived relationships exist; this total proves that nothing
    // beyond them and the explicit ones was made.
    EXPECT_EQ(count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1", {pg::uuid(user)}),
              static_cast<std::int64_t>(expected.derived.size()) + expected.explicit_created);

    EXPECT_EQ(applied.views_created, manifest.saved_views.size());
    // The pattern picks views whose context is an entity type, so a view stored under another kind
    // of context would leave this count short.
    EXPECT_EQ(
        count("SELECT count(*) FROM saved_views WHERE user_id = $1 AND context_key LIKE 'entity_type:%'",
              {pg::uuid(user)}),
        static_cast<std::int64_t>(manifest.saved_views.size()));
    EXPECT_EQ(applied.templates_created, manifest.templates.size());
    EXPECT_EQ(count("SELECT count(*) FROM prompt_templates WHERE user_id = $1", {pg::uuid(user)}),
              static_cast<std::int64_t>(manifest.templates.size()));
  }
}

// Type a points to b and b points back to a, so whichever is created first refers to an id that
// does not exist yet. The references can be completed only once both types are there.
TEST_F(BlueprintServiceTest, ACycleAndASelfReferenceResolveAfterTheSecondPass) {
  const Uuid user = new_user();
  // Covers four kinds of reference: forward (to_b), to itself (parent), backward (to_a) and to a
  // ref that is not defined (nowhere). The explicit "to_b" repeats the triple its field already
  // gives.
  const auto id = user_blueprint(user, R"({"name":"Loop","entity_types":[
      {"ref":"a","name":"A","field_definitions":[
        {"name":"to_b","field_type":"text","reference_entity_type_ref":"b"},
        {"name":"parent","field_type":"text","reference_entity_type_ref":"a","reference_cardinality":"one_to_many"},
        {"name":"nowhere","field_type":"text","reference_entity_type_ref":"zzz"}]},
      {"ref":"b","name":"B","field_definitions":[
        {"name":"to_a","field_type":"text","reference_entity_type_ref":"a"}]}],
    "relationships":[{"name":"to_b","source_ref":"a","target_ref":"b"},
                     {"name":"pairs","source_ref":"b","target_ref":"a","relationship_type":"one_to_one"}]})");
  // An empty prefix acts like none: the names are "Mine" and "A", without a leading blank.
  const auto applied = bp::apply_blueprint(pool(), user, id, std::string(""));
  EXPECT_EQ(applied.group_name, "Mine");
  ASSERT_EQ(applied.entity_types_created.size(), 2u);
  EXPECT_EQ(applied.entity_types_created[0].name, "A");
  const Uuid a = applied.entity_types_created[0].entity_type_id;
  const Uuid b = applied.entity_types_created[1].entity_type_id;

  const auto a_fields = fields_of(user, a);
  // Fields are checked by position, in the order the manifest lists them: to_b, parent, nowhere.
  EXPECT_EQ(a_fields[0].reference_entity_type_id, b);
  EXPECT_EQ(a_fields[1].reference_entity_type_id, a);
  // An undefined ref on a field leaves the id unset and the apply goes on. In an explicit
  // relationship the same mistake is refused, as RefusalsNameTheirCause shows.
  EXPECT_FALSE(a_fields[2].reference_entity_type_id);
  EXPECT_EQ(fields_of(user, b)[0].reference_entity_type_id, a);

  // "to_b" is derived already, so only "pairs" is created, with parent side "target".
  EXPECT_EQ(applied.relationships_created, 1u);
  // Keyed by relationship name, which works because the four expected names differ.
  std::map<std::string, std::tuple<Uuid, Uuid, std::optional<std::string>>> rels;
  for (auto row : pool().exec("SELECT name, source_entity_type_id, target_entity_type_id, parent_side FROM "
                              "custom_entity_relationships WHERE user_id = $1",
                              {pg::uuid(user)}))
    rels[row.get<std::string>(0)] = {row.get<Uuid>(1), row.get<Uuid>(2),
                                     row.get<std::optional<std::string>>(3)};
  // Three from the fields to_b, parent and to_a, plus the explicit "pairs"; "nowhere" makes none.
  ASSERT_EQ(rels.size(), 4u);
  EXPECT_EQ(rels.at("to_b"), std::make_tuple(a, b, std::optional<std::string>()));
  // The one_to_many cardinality puts the parent side on the target, whereas to_b and to_a, which
  // state no cardinality, leave it NULL.
  EXPECT_EQ(rels.at("parent"), std::make_tuple(a, a, std::optional<std::string>("target")));
  EXPECT_EQ(rels.at("to_a"), std::make_tuple(b, a, std::optional<std::string>()));
  EXPECT_EQ(rels.at("pairs"), std::make_tuple(b, a, std::optional<std::string>("target")));
}

// Goes round the full circle: apply, export the created types, store the export as another user's
// blueprint, apply that. The two users' results must then agree in their counts.
TEST_F(BlueprintServiceTest, AnExportOfAppliedTypesAppliesAgain) {
  const Uuid user = new_user();
  // The seeded blueprint with the most entity types.
  const auto largest = pool()
                           .exec(
                               "SELECT blueprint_id FROM orchestration_blueprints WHERE is_system ORDER BY "
                               "jsonb_array_length(manifest->'entity_types') DESC, name LIMIT 1")
                           .one()
                           .get<Uuid>(0);
  const auto first = bp::apply_blueprint(pool(), user, largest, std::nullopt);
  models::ExportBlueprintRequest request;
  for (const auto& t : first.entity_types_created) request.entity_type_ids.push_back(t.entity_type_id);
  request.name = "Copy";
  const auto exported = bp::export_blueprint(pool(), user, request);
  EXPECT_FALSE(exported.is_system);
  // The request sets just the ids and a name, so this is the version an export gets when none is
  // asked for.
  EXPECT_EQ(exported.version, "1.0");
  const auto manifest = models::read_manifest(exported.manifest);
  EXPECT_EQ(manifest.entity_types.size(), first.entity_types_created.size());
  // Exported refs are made anew from the type's name by type_ref; the refs of the seeded manifest
  // are not carried over.
  EXPECT_EQ(manifest.entity_types[0].ref, bp::type_ref(first.entity_types_created[0].name));

  // A separate user keeps the second apply's relationships out of the first one's count, so the
  // two totals at the end can be compared.
  const Uuid other = new_user();
  const auto copy_bp = bp::create_blueprint(
      pool(), other, {"Copy", std::nullopt, std::nullopt, std::nullopt, exported.manifest, std::nullopt});
  const auto second = bp::apply_blueprint(pool(), other, copy_bp.blueprint_id, std::string("Again"));
  EXPECT_EQ(second.entity_types_created.size(), first.entity_types_created.size());
  EXPECT_EQ(second.views_created, first.views_created);
  EXPECT_EQ(second.templates_created, first.templates_created);
  // Compares stored rows rather than relationships_created, since that number leaves out the
  // derived ones.
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1", {pg::uuid(other)}),
            count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1", {pg::uuid(user)}));
}

TEST_F(BlueprintServiceTest, ExportRefsUseFullUnicodeLowerCasingAndBlanksOnly) {
  EXPECT_EQ(bp::type_ref("Sales Lead"), "sales_lead");
  // Blanks are replaced one for one, not run together: two blanks give two underscores.
  EXPECT_EQ(bp::type_ref("Two  Blanks"), "two__blanks");
  EXPECT_EQ(bp::type_ref("Tab\tKept"), "tab\tkept");
  // Ä is the bytes C3 84 and ä is C3 A4, so lower casing ASCII letters alone would leave the
  // accented capitals as they are.
  EXPECT_EQ(bp::type_ref("\xC3\x84RGER \xC3\x89T\xC3\x89"), "\xC3\xA4rger_\xC3\xA9t\xC3\xA9");  // ÄRGER ÉTÉ
}

TEST_F(BlueprintServiceTest, RefusalsNameTheirCause) {
  const Uuid user = new_user();
  // Returns the AppError that fn throws. If nothing is thrown it records a failure and hands back
  // a placeholder, so the caller's checks can still run. Exceptions of other types pass through
  // and fail the test.
  auto error_of = [](auto&& fn) -> AppError {
    try {
      fn();
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no AppError";
    return AppError::internal("none");
  };
  // A manifest without a name is refused when the blueprint is created, before an apply, and the
  // count below shows that no row stays behind.
  auto invalid = error_of([&] { user_blueprint(user, R"({"entity_types":[]})"); });
  EXPECT_EQ(invalid.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(invalid.text(), "Invalid manifest: missing field `name`");
  EXPECT_EQ(count("SELECT count(*) FROM orchestration_blueprints WHERE user_id = $1", {pg::uuid(user)}), 0);

  struct Case {
    std::string manifest;
    std::string message;
  };
  // The first case has both ends unknown and expects the source in the message, so the source is
  // checked first. In the template case "a" is known and "b" is not, so the message names the
  // failing entry and not the whole list.
  const std::vector<Case> cases = {
      {R"({"name":"N","entity_types":[{"ref":"a","name":"A"}],"relationships":[{"name":"r","source_ref":"x","target_ref":"y"}]})",
       "Relationship 'r' references unknown source_ref 'x'"},
      {R"({"name":"N","entity_types":[{"ref":"a","name":"A"}],"relationships":[{"name":"r","source_ref":"a","target_ref":"y"}]})",
       "Relationship 'r' references unknown target_ref 'y'"},
      {R"({"name":"N","saved_views":[{"entity_type_ref":"q","name":"V","config":{}}]})",
       "Saved view 'V' references unknown entity_type_ref 'q'"},
      {R"({"name":"N","entity_types":[{"ref":"a","name":"A"}],"templates":[{"name":"T","prompt_text":"p","input_entity_type_refs":["a","b"]}]})",
       "Template 'T' references unknown input ref 'b'"},
      {R"({"name":"N","templates":[{"name":"T","prompt_text":"p","output_entity_type_ref":"o"}]})",
       "Template 'T' references unknown output ref 'o'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Storing these manifests succeeds: unresolved refs are found at apply time, not on creation.
    const auto id = user_blueprint(user, c.manifest);
    const auto e = error_of([&] { bp::apply_blueprint(pool(), user, id, std::nullopt); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(e.text(), c.message);
  }
  const auto empty = error_of([&] { bp::export_blueprint(pool(), user, {{}, "E", {}, {}, {}}); });
  EXPECT_EQ(empty.text(), "At least one entity type ID is required");
  // A random id matches no blueprint, which is reported as NotFound rather than BadRequest.
  const auto foreign = error_of([&] { bp::apply_blueprint(pool(), user, Uuid::v4(), std::nullopt); });
  EXPECT_EQ(foreign.kind(), AppError::Kind::NotFound);
}

TEST_F(BlueprintServiceTest, AnApplyHoldsOneConnectionAndTwoAtOnceBuildTwoGroups) {
  // The type count comes from the stored manifest, so the checks below need no fixed number.
  const auto largest = pool()
                           .exec(
                               "SELECT blueprint_id, jsonb_array_length(manifest->'entity_types') FROM "
                               "orchestration_blueprints WHERE is_system ORDER BY 2 DESC, name LIMIT 1")
                           .one();
  const Uuid blueprint = largest.get<Uuid>(0);
  const auto types = static_cast<std::size_t>(largest.get<std::int64_t>(1));

  // On a pool of one connection that refuses a second acquire by a holder at once.
  pg::Pool::Options options;
  // With a single connection, any step of the apply that asked the pool for a second one while
  // holding the first could never be served. The apply must pass its connection along.
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::seconds(2);
  options.check_nested_acquire = true;
  auto small = pg::Pool::connect(url(), options);
  const Uuid alone = new_user();
  EXPECT_EQ(bp::apply_blueprint(*small, alone, blueprint, std::nullopt).entity_types_created.size(), types);

  // Two applies of one blueprint by one user at the same time.
  const Uuid user = new_user();
  models::ApplyBlueprintResponse first, second;
  std::string first_error, second_error;
  // Runs on a thread of its own, where an exception leaving the function would end the process, so
  // an AppError is turned into text. Each thread gets its own out and error, so they share no
  // result to write to.
  auto apply_into = [&](models::ApplyBlueprintResponse& out, std::string& error, const char* prefix) {
    try {
      out = bp::apply_blueprint(pool(), user, blueprint, std::string(prefix));
    } catch (const AppError& e) {
      error = e.display();
    }
  };
  {
    // std::jthread joins in its destructor, so both applies have finished when this block closes.
    // The results must not be read before that.
    std::jthread a([&] { apply_into(first, first_error, "One"); });
    std::jthread b([&] { apply_into(second, second_error, "Two"); });
  }
  EXPECT_EQ(first_error, "");
  EXPECT_EQ(second_error, "");
  EXPECT_NE(first.group_id, second.group_id);
  // Counting per group, not per user, shows that each group got the full set of types and none
  // went to the other.
  for (const auto* applied : {&first, &second}) {
    EXPECT_EQ(count("SELECT count(*) FROM custom_entity_types WHERE user_id = $1 AND group_id = $2",
                    {pg::uuid(user), pg::uuid(applied->group_id)}),
              static_cast<std::int64_t>(types));
  }
}

}  // namespace
