// Snapshot settings, archives taken with the private pg_dump, uploads, and restores that swap a
// fresh database in under the live name, over the suite's own database and HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "migrations.hpp"
#include "platform/jwt.hpp"
#include "platform/process.hpp"
#include "services/processes/process_gate.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/sync/snapshot_service.hpp"
#include "support/test_util.hpp"
#include "sync_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace service = zarvo_backend::services::snapshot_service;
namespace rvi = zarvo_backend::services::rag_vector_index;
using zarvo_sync_test::parse;
using zarvo_sync_test::bj::object;
using zarvo_test::HttpAnswer;

// Debian's own client programs, apart from the private copy the system runs.
const fs::path kDebianBin = "/usr/lib/postgresql/15/bin";

// Reads error.message from a JSON answer. A body that does not parse, or lacks those keys, comes
// back whole, so a failing comparison prints what the server sent instead of ending in an
// exception.
std::string error_message(const HttpAnswer& a) {
  try {
    return std::string(parse(a.body).at("error").at("message").as_string());
  } catch (const std::exception&) {
    return a.body;
  }
}

// A multipart/form-data body of the given parts (name, filename or none, bytes).
struct SnapshotFormPart {
  std::string name;
  // With nullopt the part is sent without a filename attribute, as a plain form field would be.
  std::optional<std::string> filename;
  std::string data;
};
constexpr const char* kSnapshotBoundary = "zarvo-snapshot-test-boundary";
// Joins the parts as multipart wants them: delimiter, headers, blank line, bytes, CRLF. For
// {"file", "x.dump", "P"} the headers carry name="file"; filename="x.dump" and the content is the
// single byte P. Names are not escaped, and the boundary must not occur in the data, or the
// receiver would split a part there.
std::string snapshot_form_body(const std::vector<SnapshotFormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out +=
        std::string("--") + kSnapshotBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  // The closing delimiter carries two extra dashes at its end, which tell the receiver that no
  // further part follows.
  return out + "--" + kSnapshotBoundary + "--\r\n";
}

// Runs a program of Debian's installation with the test server's password; its exit status.
int run_debian(const std::string& program, std::vector<std::string> args) {
  platform::process::Options o;
  o.argv.push_back((kDebianBin / program).string());
  for (auto& a : args) o.argv.push_back(std::move(a));
  // The password travels in the child's environment, which is why callers pass URLs through
  // without_password: libpq reads PGPASSWORD when the URL names none.
  o.set_env = {{"PGPASSWORD", zarvo_test::kTestPassword}};
  auto outcome = platform::process::run(o);
  // A non-zero exit is recorded here together with the program's output, and the code is still
  // returned, so that the caller's ASSERT_EQ can end the test.
  if (outcome.exit_code != 0) ADD_FAILURE() << program << ": " << outcome.output;
  return outcome.exit_code;
}

// The URL without its password, as a child's argument.
std::string without_password(const std::string& url) {
  return std::regex_replace(url, std::regex(":[^:@/]*@"), "@");
}

// A database made as a file copy of `source` (which nothing may be connected to), dropped when
// it goes.
struct DatabaseCopy {
  // Declared before url, because members are initialised in declaration order and url is built
  // from this name. The eight random hex digits keep copies apart.
  std::string name = "copy_" + platform::Uuid::v4().str().substr(0, 8);
  std::string url = zarvo_test::database_url(name);
  // The copy is created from the admin connection, with quoted names in the text because CREATE
  // DATABASE takes no parameters. PostgreSQL refuses a template that has other sessions, so a pool
  // open on the source makes this throw.
  explicit DatabaseCopy(const std::string& source) {
    platform::pg::Connection::connect(zarvo_test::admin_url())
        ->exec("CREATE DATABASE " + platform::pg::quote_ident(name) + " TEMPLATE " +
               platform::pg::quote_ident(source) + " STRATEGY FILE_COPY");
  }
  // FORCE ends sessions still connected to the copy, which would otherwise block the drop.
  ~DatabaseCopy() {
    try {
      platform::pg::Connection::connect(zarvo_test::admin_url())
          ->exec("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(name) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      // An exception leaving a destructor would end the whole test program, so a failed drop is
      // reported as a test failure instead.
      ADD_FAILURE() << "dropping " << name << ": " << e.what();
    }
  }
};

// Lists databases named after the live one plus "_re", which covers both "_restore_..." and
// "_replaced_...". The backslash makes that underscore literal, since a bare one in LIKE matches
// any character. Tests expect an empty list after a restore, whether it succeeded or was refused.
std::vector<std::string> leftover_databases(const std::string& live) {
  std::vector<std::string> out;
  auto admin = platform::pg::Connection::connect(zarvo_test::admin_url());
  for (auto row : admin->exec("SELECT datname FROM pg_database WHERE datname LIKE $1 || '\\_re%'",
                              {platform::pg::text(live)}))
    out.push_back(row.get<std::string>(0));
  return out;
}

// Fixture that serves the snapshot routes over HTTP from a backend of its own, with archives in a
// per-test directory. The tests act through the routes and then look at the same database through
// pool(), so a restore is observed through connections that were set up before the swap. The
// helpers take, upload and restore archives, create content to lose or recover, and reduce the
// database to strings that can be compared.
class Snapshots : public zarvo_sync_test::SyncSuite {
 protected:
  // The vector index listeners are stopped ahead of the base teardown, so that none is still
  // running while the suite's shared state is taken down.
  static void TearDownTestSuite() {
    rvi::stop_listeners();
    SyncSuite::TearDownTestSuite();
  }
  // The base sets up first, since url() and the shared pool come from it; serve then replaces
  // whatever backend_ holds.
  void SetUp() override {
    SyncSuite::SetUp();
    serve(url());
  }
  void TearDown() override {
    // The hook is global to the service, and the one set by the swap test captures that test's
    // local variables by reference. Left in place, a restore in a later test would call into a
    // stack frame that is gone.
    service::set_swap_hook(nullptr);
    SyncSuite::TearDown();
  }
  // Serves the routes with the live database named by `database_url` (its password decides
  // whether pg_dump gets in).
  void serve(const std::string& database_url,
             std::shared_ptr<zarvo_backend::services::process_gate::ProcessGate> gate = nullptr) {
    // The old backend is destroyed before the new state is put together, so a test can call serve
    // again in mid-course, with another URL or gate, without two backends running side by side.
    backend_.reset();
    // The routes' own queries go through the shared pool, whatever database_url says. A wrong
    // password in that URL therefore reaches the dump program but leaves the routes able to store
    // and list rows.
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.process_gate = std::move(gate);
    state.database_url = database_url;
    state.snapshots_dir = folder_.path / "snapshots";
    state.pg_bin_dir = zarvo_test::pg_bin_dir().string();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  fs::path snapshots_dir() const { return folder_.path / "snapshots"; }

  HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {}) const {
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  HttpAnswer upload(const std::vector<SnapshotFormPart>& parts) const {
    return zarvo_test::http_request(
        "POST", backend_->url("/api/snapshots/import"),
        {{"Content-Type", std::string("multipart/form-data; boundary=") + kSnapshotBoundary}},
        snapshot_form_body(parts));
  }
  // Takes an archive through the route; it must be completed.
  object take() const {
    auto answer = send("POST", "/api/snapshots");
    // The route answers 201 for a failed dump as well, so the status field has to be checked too.
    // These are EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(answer.status, 201) << answer.body;
    auto row = parse(answer.body).as_object();
    EXPECT_EQ(row.at("status"), "completed") << answer.body;
    return row;
  }
  HttpAnswer restore(const std::string& id) const {
    return send("POST", "/api/snapshots/" + id + "/restore");
  }

  // A type with a native table and one whose rows live in the shared table, with a row each.
  struct Content {
    platform::Uuid native;
    platform::Uuid native_row;
    platform::Uuid shared;
    platform::Uuid shared_row;
  };
  // Builds one native and one shared type with a row each, so that a restore is tested on both
  // ways of storing rows. The title holds a single quote and double quotes to show that such text
  // survives dump and load unchanged.
  Content make_content() {
    Content c;
    c.native = native_type(R"([{"name":"title","field_type":"text"},{"name":"n","field_type":"number"}])",
                           "Native " + platform::Uuid::v4().str().substr(0, 6));
    auto made = post("/api/orchestration/entity-types/" + c.native.str() + "/rows",
                     R"({"data":{"title":"it's \"quoted\"","n":1}})");
    EXPECT_EQ(made.status, 201) << made.body;
    c.native_row = platform::Uuid::parse(std::string(parse(made.body).at("row_id").as_string())).value();
    c.shared = shared_type(R"([{"name":"t","field_type":"text","required":false}])");
    // The row id is chosen here, not by the database, so that tests can look for this very row in
    // another database.
    c.shared_row = platform::Uuid::v4();
    shared_row(c.shared, c.shared_row, R"({"t":"before"})");
    return c;
  }
  std::string native_title(const Content& c) const {
    auto row = read_row(c.native_row);
    // A missing row turns into the text "(gone)", so a comparison fails readably and no empty
    // optional is dereferenced.
    return row ? std::string(row->at("data").at("title").as_string()) : std::string("(gone)");
  }
  // Row counts and a checksum over the rows of the tables a restore replaces.
  std::string fingerprint() const {
    // Gives "count:md5|count:md5" for rows and types. The aggregates are ordered by id because a
    // load may store rows in another physical order. string_agg over an empty table is NULL, which
    // coalesce turns into an empty text; without it the NULL would swallow the whole string. Two
    // empty tables give "0:|0:".
    return pool()
        .exec(
            "SELECT (SELECT count(*) || ':' || coalesce(md5(string_agg(r::text, ',' ORDER BY row_id)), '') "
            "FROM "
            "custom_entity_rows r) || '|' || (SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ',' "
            "ORDER BY entity_type_id)), '') FROM custom_entity_types t)")
        .one()
        .get<std::string>(0);
  }
  // The row count and a checksum of every table of the live database but the list of archives
  // (which a restore keeps as it is live), one line each.
  std::string table_checksums() const {
    // Table names come from the catalogue, so the tables made for native types are covered along
    // with the fixed ones. Rows are ordered by their own text, as the tables share no key column.
    // A differing line in a failed comparison starts with the name of the table concerned.
    std::string out;
    for (auto row :
         pool().exec("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename <> "
                     "'snapshots' ORDER BY tablename")) {
      const auto table = platform::pg::quote_ident(row.get<std::string>(0));
      out += row.get<std::string>(0) + " " +
             pool()
                 .exec(
                     "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') "
                     "FROM " +
                     table + " t")
                 .one()
                 .get<std::string>(0) +
             "\n";
    }
    return out;
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> out;
    const auto list = parse(send("GET", "/api/snapshots").body);
    for (const auto& s : list.at("data").as_array()) out.emplace_back(s.at("snapshot_id").as_string());
    // Sorted so that callers compare which archives are listed, independent of the order in which
    // the route lists them.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string live_name() const { return url().substr(url().rfind('/') + 1); }

  // gtest builds a new fixture object per test, so each test starts with an empty directory.
  // Archives belong in its "snapshots" subdirectory; dumps made by the tests themselves lie beside
  // that, where they do not disturb checks on its content.
  zarvo_test::TempDir folder_;
};

// ------------------------------------------------------------------ settings

TEST_F(Snapshots, TheFirstReadStoresTheDefaults) {
  auto answer = send("GET", "/api/settings/snapshots");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto config = parse(answer.body).as_object();
  EXPECT_EQ(config.at("user_id").as_string(), user_.str());
  EXPECT_EQ(config.at("enabled"), false);
  EXPECT_EQ(config.at("frequency_hours"), 24);
  EXPECT_EQ(config.at("retention_days"), 7);
  EXPECT_TRUE(config.at("seed_export_dir").is_null());
  // Reading the settings stored exactly one row for this user, so the defaults are persistent and
  // not just made up for the answer.
  EXPECT_EQ(count("SELECT count(*) FROM snapshot_config WHERE user_id = $1", {platform::pg::uuid(user_)}), 1);
  // Boost.JSON objects keep their insertion order, so this comparison fixes the order of the keys
  // in the answer as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : config) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "enabled", "frequency_hours", "retention_days",
                                            "seed_export_dir", "updated_at"}));
}

TEST_F(Snapshots, UpdatesAreValidatedAndKeepWhatTheyDoNotName) {
  struct Case {
    std::string method;
    std::string body;
    long status;
    std::string message;  // part of the error text, for refusals
  };
  // Out-of-range values give 400 and bodies of the wrong shape give 422. When both numbers are bad
  // the message names frequency_hours, so that one is checked first. The upper bounds are 87600
  // hours (3650 days) and 36500 days. Paths are refused when relative or when ".." is one of their
  // components, also when blanks surround them.
  const std::vector<Case> cases = {
      {"PATCH", R"({"frequency_hours":0})", 400, "frequency_hours must be at least 1"},
      {"PUT", R"({"retention_days":-5})", 400, "retention_days must be at least 1"},
      {"PATCH", R"({"frequency_hours":0,"retention_days":0})", 400, "frequency_hours must be at least 1"},
      {"PATCH", R"({"frequency_hours":99999999})", 400, "frequency_hours must be at most 87600"},
      {"PUT", R"({"frequency_hours":2147483647})", 400, "frequency_hours must be at most 87600"},
      {"PATCH", R"({"retention_days":2147483647})", 400, "retention_days must be at most 36500"},
      {"PUT", R"({"retention_days":99999999})", 400, "retention_days must be at most 36500"},
      {"PATCH", R"({"retention_days":36501,"frequency_hours":87601})", 400,
       "frequency_hours must be at most 87600"},
      {"PATCH", R"({"seed_export_dir":"../../etc"})", 400,
       "seed_export_dir must be empty or an absolute path without '..'"},
      {"PUT", R"({"seed_export_dir":"/srv/seeds/../../etc"})", 400,
       "seed_export_dir must be empty or an absolute path without '..'"},
      {"PATCH", R"({"seed_export_dir":"seeds"})", 400,
       "seed_export_dir must be empty or an absolute path without '..'"},
      {"PUT", R"({"seed_export_dir":"  ../srv "})", 400,
       "seed_export_dir must be empty or an absolute path without '..'"},
      {"PUT", R"({"frequency_hours":2.5})", 422, ""},
      {"PATCH", R"({"enabled":"yes"})", 422, ""},
      {"PATCH", R"([true])", 422, "4 elements"},
      {"PATCH", R"("text")", 422, "struct UpdateSnapshotConfigRequest"},
  };
  // This read also makes sure the row exists. The same body, updated_at included, must come back
  // after the refusals, so none of them wrote even a part of its request.
  const auto before = send("GET", "/api/settings/snapshots").body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto answer = send(c.method, "/api/settings/snapshots", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.message.empty()) {
      EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
    }
  }
  EXPECT_EQ(send("GET", "/api/settings/snapshots").body, before);

  // A JSON array is accepted as well and read by position: enabled, frequency_hours,
  // retention_days, seed_export_dir. That is why [true] above is refused with a message about 4
  // elements.
  auto set = send("PUT", "/api/settings/snapshots", R"([true, 12, 1, "/tmp/seeds"])");
  ASSERT_EQ(set.status, 200) << set.body;
  auto config = parse(set.body).as_object();
  EXPECT_EQ(config.at("enabled"), true);
  EXPECT_EQ(config.at("frequency_hours"), 12);
  EXPECT_EQ(config.at("retention_days"), 1);
  EXPECT_EQ(config.at("seed_export_dir"), "/tmp/seeds");

  // An explicit null means the same as leaving the field out: the stored value stays.
  auto kept = send("PATCH", "/api/settings/snapshots", R"({"seed_export_dir":null,"frequency_hours":null})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(parse(kept.body).at("seed_export_dir"), "/tmp/seeds");
  EXPECT_EQ(parse(kept.body).at("frequency_hours"), 12);
  // The times are compared as text, which agrees with their order in time as long as both have the
  // same layout. Equality is allowed.
  EXPECT_GE(std::string(parse(kept.body).at("updated_at").as_string()),
            std::string(config.at("updated_at").as_string()));

  // An empty string, unlike null, does change the directory, so it is the way to clear it again.
  auto emptied = send("PATCH", "/api/settings/snapshots", R"({"seed_export_dir":""})");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(parse(emptied.body).at("seed_export_dir"), "");

  // Both upper bounds are themselves allowed. "/srv/a..b" passes because the two dots are inside a
  // component and do not form one.
  auto widest = send("PATCH", "/api/settings/snapshots",
                     R"({"frequency_hours":87600,"retention_days":36500,"seed_export_dir":"/srv/a..b"})");
  ASSERT_EQ(widest.status, 200) << widest.body;
  EXPECT_EQ(parse(widest.body).at("frequency_hours"), 87600);
  EXPECT_EQ(parse(widest.body).at("retention_days"), 36500);
  EXPECT_EQ(parse(widest.body).at("seed_export_dir"), "/srv/a..b");
  auto spaced = send("PUT", "/api/settings/snapshots", R"({"seed_export_dir":"  /srv/seeds  "})");
  EXPECT_EQ(spaced.status, 200) << spaced.body;
  // The table holds the bounds too, for every other writer.
  EXPECT_THROW(pool().exec("UPDATE snapshot_config SET retention_days = 2147483647 WHERE user_id = $1",
                           {platform::pg::uuid(user_)}),
               platform::pg::Error);
}

// ------------------------------------------------------------------ taking

TEST_F(Snapshots, ATakenArchiveLoadsIntoAnotherDatabaseWithDebiansPgRestore) {
  const auto content = make_content();
  auto row = take();
  const std::string name(row.at("file_name").as_string());
  // The name is checked in full, since the later steps build the file's path from it.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(zarvo_snapshot_\d{8}_\d{6}_[0-9a-f]{8}\.dump)"))) << name;
  const fs::path file = snapshots_dir() / name;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(row.at("file_size_bytes").as_int64(), static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_TRUE(row.at("error_message").is_null());
  // Archives in pg_dump's custom format begin with these five characters.
  EXPECT_EQ(zarvo_test::read_file(file).substr(0, 5), "PGDMP");

  // The target must not hold these tables yet, because with --exit-on-error pg_restore ends at the
  // first CREATE that meets an existing object. Ownership and privileges are left out of the load,
  // so the archive does not depend on particular roles.
  zarvo_test::TestDatabase other(false);
  ASSERT_EQ(run_debian("pg_restore", {"--no-owner", "--no-privileges", "--exit-on-error",
                                      "--dbname=" + without_password(other.url()), file.string()}),
            0);
  // The native type's table has a generated name, which is looked up in the live database and then
  // used unchanged in the other one.
  const auto table = pool()
                         .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1",
                               {platform::pg::uuid(content.native)})
                         .one()
                         .get<std::string>(0);
  const std::string native_sql = "SELECT count(*) FROM " + table;
  EXPECT_EQ(other.pool().exec(native_sql).one().get<std::int64_t>(0), count(native_sql));
  // The shared row is found by its id and its JSON content is read back, which a mere row count
  // would not show.
  EXPECT_EQ(other.pool()
                .exec("SELECT data->>'t' FROM custom_entity_rows WHERE row_id = $1",
                      {platform::pg::uuid(content.shared_row)})
                .one()
                .get<std::string>(0),
            "before");
  // The dump is listed for its user, newest first.
  auto second = take();
  auto list = parse(send("GET", "/api/snapshots").body).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("snapshot_id"), second.at("snapshot_id"));
}

// The two requests run on threads of their own and may well start in the same moment, so the names
// cannot rest on the time alone. Distinct names matter because the second dump would otherwise
// overwrite the first one's file.
TEST_F(Snapshots, TwoTakesAtOnceGiveTwoFiles) {
  auto first = std::async(std::launch::async, [&] { return send("POST", "/api/snapshots"); });
  auto second = std::async(std::launch::async, [&] { return send("POST", "/api/snapshots"); });
  auto a = first.get(), b = second.get();
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(b.status, 201) << b.body;
  const std::string name_a(parse(a.body).at("file_name").as_string());
  const std::string name_b(parse(b.body).at("file_name").as_string());
  EXPECT_NE(name_a, name_b);
  EXPECT_TRUE(fs::exists(snapshots_dir() / name_a));
  EXPECT_TRUE(fs::exists(snapshots_dir() / name_b));
}

TEST_F(Snapshots, AFailedDumpIsAFailedRowWithoutAFile) {
  // Puts a wrong password into the URL given to pg_dump, turning ":secret@" into
  // ":wrong-password@". The routes still work through the shared pool, so the failure is recorded
  // as a row and the request itself succeeds with 201.
  serve(std::regex_replace(url(), std::regex(":[^:@/]*@"), ":wrong-password@"));
  auto answer = send("POST", "/api/snapshots");
  ASSERT_EQ(answer.status, 201) << answer.body;
  auto row = parse(answer.body).as_object();
  EXPECT_EQ(row.at("status"), "failed");
  EXPECT_TRUE(row.at("file_size_bytes").is_null());
  const std::string message(row.at("error_message").as_string());
  // rfind with position 0 can match at the very start or nowhere, so this checks that the message
  // begins with the text.
  EXPECT_EQ(message.rfind("pg_dump failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
  // The message repeats output of the child program and is shown to users, so it must not carry
  // the password that was tried.
  EXPECT_EQ(message.find("wrong-password"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(snapshots_dir() / std::string(row.at("file_name").as_string())));
  // The directory is entirely empty, so no partly written file under another name stayed behind
  // either.
  EXPECT_TRUE(fs::is_empty(snapshots_dir()));
  // A failed row cannot be restored.
  serve(url());
  // The backend now has the right password again, so the refusal can only come from the row's
  // failed status.
  auto refused = restore(std::string(row.at("snapshot_id").as_string()));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "Cannot restore a failed snapshot");
}

// ------------------------------------------------------------------ uploads

TEST_F(Snapshots, UploadsAreCheckedInOrder) {
  // The length is given because the data contains zero bytes; built from the pointer alone, the
  // string would end after three bytes.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                         20);
  struct Case {
    std::string what;
    std::vector<SnapshotFormPart> parts;
    std::string message;
  };
  // The ending is checked before the content: "x.DUMP" is refused for its name although its bytes
  // start like an archive. With a proper name the content counts, and the five leading characters
  // followed by filler are not enough. A form whose part has another name is refused as missing
  // the file.
  const std::vector<Case> cases = {
      {"old archive name", {{"file", "x.sql.gz", gzip}}, "Only .dump files are accepted"},
      {"upper-case ending", {{"file", "x.DUMP", "PGDMP"}}, "Only .dump files are accepted"},
      {"one byte", {{"file", "x.dump", "P"}}, "File does not appear to be a valid snapshot archive"},
      {"gzip named .dump", {{"file", "x.dump", gzip}}, "File does not appear to be a valid snapshot archive"},
      {"magic alone",
       {{"file", "x.dump", "PGDMP" + std::string(200, 'z')}},
       "File does not appear to be a valid snapshot archive"},
      {"no file part", {{"other", "x.dump", "PGDMP"}}, "Missing 'file' field in upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = upload(c.parts);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(error_message(answer), c.message);
  }
  // The directory may not exist at all, as no upload got far enough to need it. Along with the row
  // count below, this shows that a refusal leaves neither a file nor a row.
  EXPECT_TRUE(!fs::exists(snapshots_dir()) || fs::is_empty(snapshots_dir()));
  EXPECT_EQ(count("SELECT count(*) FROM snapshots WHERE user_id = $1", {platform::pg::uuid(user_)}), 0);

  // An archive Debian's pg_dump made of the live database is taken, and restores.
  const auto content = make_content();
  const fs::path made = folder_.path / "debian.dump";
  ASSERT_EQ(run_debian("pg_dump", {"-Fc", "--file=" + made.string(), "--dbname=" + without_password(url())}),
            0);
  const std::string bytes = zarvo_test::read_file(made);
  // The form carries an unrelated field without a filename ahead of the file, which the route must
  // skip over.
  auto answer = upload({{"note", std::nullopt, "ignored"}, {"file", "backup.dump", bytes}});
  ASSERT_EQ(answer.status, 201) << answer.body;
  auto row = parse(answer.body).as_object();
  const std::string name(row.at("file_name").as_string());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(zarvo_import_\d{8}_\d{6}_[0-9a-f]{8}\.dump)"))) << name;
  EXPECT_EQ(row.at("file_size_bytes").as_int64(), static_cast<std::int64_t>(bytes.size()));
  // The upload is stored byte for byte, under a name the server made and not the client's
  // "backup.dump".
  EXPECT_EQ(zarvo_test::read_file(snapshots_dir() / name), bytes);

  // Taken after the dump and the upload. Neither changed a table that counts here, since the
  // upload's own row went into snapshots, which table_checksums leaves out. The value therefore
  // still describes what the dump holds.
  const auto at_dump = table_checksums();
  shared_row(content.shared, platform::Uuid::v4(), R"({"t":"after the dump"})");
  auto restored = restore(std::string(row.at("snapshot_id").as_string()));
  ASSERT_EQ(restored.status, 204) << restored.body;
  EXPECT_EQ(table_checksums(), at_dump);
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE data->>'t' = 'after the dump'"), 0);
  EXPECT_EQ(native_title(content), "it's \"quoted\"");
}

// ------------------------------------------------------------------ restore

TEST_F(Snapshots, ARestoreBringsBackTheTakenStateWhole) {
  const auto content = make_content();
  const auto at_take = fingerprint();
  const auto tables_at_take = table_checksums();
  auto first = take();
  // Changed after the take: a row edited, one added, a later archive.
  ASSERT_EQ(
      send("PATCH", "/api/orchestration/rows/" + content.native_row.str(), R"({"data":{"title":"later"}})")
          .status,
      200);
  shared_row(content.shared, platform::Uuid::v4(), R"({"t":"added later"})");
  // This archive's row did not exist when the first one was dumped. The list checked after the
  // restore thus cannot come from the first archive alone; it has to be carried over from the live
  // database.
  auto later = take();
  ASSERT_EQ(native_title(content), "later");

  auto answer = restore(std::string(first.at("snapshot_id").as_string()));
  ASSERT_EQ(answer.status, 204) << answer.body;
  EXPECT_TRUE(answer.body.empty());
  // The live name holds the archive's content, read through the same pool (and cache).
  EXPECT_EQ(native_title(content), "it's \"quoted\"");
  EXPECT_EQ(fingerprint(), at_take);
  EXPECT_EQ(table_checksums(), tables_at_take);
  // Every archive on disk stays listed: the restored one and the one taken after it.
  std::vector<std::string> both = {std::string(first.at("snapshot_id").as_string()),
                                   std::string(later.at("snapshot_id").as_string())};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed_ids(), both);
  // The restore loads into a second database and swaps the names, so this checks that neither the
  // loaded one nor the replaced one is left under its working name.
  EXPECT_TRUE(leftover_databases(live_name()).empty());
  // Migrations are recorded as before and the row API writes on.
  EXPECT_EQ(
      send("PATCH", "/api/orchestration/rows/" + content.native_row.str(), R"({"data":{"n":5}})").status,
      200);
}

TEST_F(Snapshots, AfterARestoreTheVectorIndexAnswersFromTheSnapshotsChunks) {
  // Makes a chunk whose embedding is 1 on the given axis and 0 elsewhere. Chunks on different axes
  // are orthogonal, so a query along an axis has its own chunk as an exact match.
  const auto chunk = [](const std::string& path, float axis) {
    std::vector<float> v(rvi::kDimensions, 0.0f);
    v[static_cast<std::size_t>(axis)] = 1.0f;
    return rvi::NewChunk{"file",
                         R"({"absolute_path": ")" + path + "\"}",
                         "text of " + path,
                         std::move(v),
                         0,
                         std::nullopt,
                         std::nullopt};
  };
  // The chunk is written through a ChunkWriter inside a transaction, and the writer's commit ends
  // it, so the insert takes the index's own write path and not a bare SQL statement.
  const auto insert = [&](const rvi::NewChunk& c) {
    auto tx = pool().begin();
    rvi::ChunkWriter w(pool(), tx);
    auto id = w.insert(c);
    w.commit();
    return id;
  };
  // Asks for the three nearest chunks and looks for the id among them. A chunk still in the index
  // would be an exact match for its axis, so after the restore a false here tells that it is gone.
  const auto found = [&](const platform::Uuid& id, std::size_t axis) {
    std::vector<float> query(rvi::kDimensions, 0.0f);
    query[axis] = 1.0f;
    for (const auto& hit : rvi::index_for(pool())->search(query, 3))
      if (hit.chunk_id == id) return true;
    return false;
  };
  const auto taken_chunk = insert(chunk("/snap/taken", 1));
  // The index is loaded before the take, so it holds content in memory that the restore makes out
  // of date. Loading it later would hide an index that fails to notice the swap.
  rvi::index_for(pool())->ensure_loaded();
  auto row = take();
  const auto later_chunk = insert(chunk("/snap/later", 2));
  // Both chunks must be found before the restore; otherwise the later chunk's absence afterwards
  // would prove nothing.
  ASSERT_TRUE(found(later_chunk, 2));
  ASSERT_TRUE(found(taken_chunk, 1));

  ASSERT_EQ(restore(std::string(row.at("snapshot_id").as_string())).status, 204);
  EXPECT_FALSE(found(later_chunk, 2));
  EXPECT_TRUE(found(taken_chunk, 1));
}

TEST_F(Snapshots, TheProcessGateTakesTheRestoredPermitCount) {
  namespace gates = zarvo_backend::services::process_gate;
  // The same gate object goes to the backend and stays in the test's hands, so gate->limit() shows
  // what the restore did to the running gate and not just to the stored setting.
  auto gate = gates::ProcessGate::load(shared_pool());
  serve(url(), gate);
  const auto limit = [&](std::int32_t n) {
    gates::UpdateProcessGateSettings body;
    body.concurrency_limit = n;
    gate->update_settings(pool(), body);
  };
  limit(3);
  auto row = take();
  // The archive holds 3 while the live database and the gate now hold 1. After the restore both
  // must say 3, which needs the gate to take its limit from the restored data.
  limit(1);
  ASSERT_EQ(gate->limit(), 1);
  ASSERT_EQ(restore(std::string(row.at("snapshot_id").as_string())).status, 204);
  EXPECT_EQ(gate->limit(), 3);
  EXPECT_EQ(gates::get_settings(pool()).concurrency_limit, 3);
}

TEST_F(Snapshots, ARequestDuringTheSwapWaitsAndThenSucceeds) {
  make_content();
  auto row = take();
  std::mutex mutex;  // guards held, released
  std::condition_variable changed;
  bool held = false, released = false;
  // The service calls this in the course of the swap, on the thread doing the restore. It reports
  // that it was reached and then blocks, which keeps the swap open for as long as the test wants.
  service::set_swap_hook([&] {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  auto restoring =
      std::async(std::launch::async, [&] { return restore(std::string(row.at("snapshot_id").as_string())); });
  {
    std::unique_lock lock(mutex);
    // Waits until the restore stands inside the hook, so the request below surely starts during
    // the swap. The limit of 60 seconds leaves time for the load that comes before it.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  auto reading = std::async(std::launch::async, [&] { return send("GET", "/api/snapshots"); });
  // Still unanswered after half a second, the request is waiting for the swap. An early answer, be
  // it an error or data, would make the future ready and fail the check.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot slip in between the hook's check of the flag and
    // its going to sleep, where the notification would be lost.
    released = true;
  }
  changed.notify_all();
  // Both threads are collected before the function returns, as they and the hook refer to its
  // local variables.
  auto restored = restoring.get();
  EXPECT_EQ(restored.status, 204) << restored.body;
  auto read = reading.get();
  EXPECT_EQ(read.status, 200) << read.body;
}

TEST_F(Snapshots, AFailedLoadLeavesTheLiveDatabaseAsItWas) {
  const auto content = make_content();
  auto row = take();
  const fs::path file = snapshots_dir() / std::string(row.at("file_name").as_string());
  // Damaged after the take: the second half is gone.
  fs::resize_file(file, fs::file_size(file) / 2);
  // This row is in the live database but not in the archive, so a restore that replaced anything
  // would be visible in the fingerprint and in the count below.
  shared_row(content.shared, platform::Uuid::v4(), R"({"t":"written before the attempt"})");
  const auto before = fingerprint();
  auto answer = restore(std::string(row.at("snapshot_id").as_string()));
  // The archive's fault: its table of contents no longer reads.
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(error_message(answer), "File does not appear to be a valid snapshot archive");
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE data->>'t' = 'written before the attempt'"),
            1);
  EXPECT_TRUE(leftover_databases(live_name()).empty());
}

// The dump is well formed and holds an ordinary table, so the upload accepts it with 201. That it
// belongs to another system is found at the restore, which must refuse it before the live database
// is touched.
TEST_F(Snapshots, AnArchiveOfAnotherDatabaseIsRefused) {
  make_content();
  zarvo_test::TestDatabase unrelated(false);
  unrelated.pool().exec("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  unrelated.pool().exec("INSERT INTO notes VALUES (1, 'elsewhere')");
  const fs::path made = folder_.path / "unrelated.dump";
  ASSERT_EQ(run_debian("pg_dump",
                       {"-Fc", "--file=" + made.string(), "--dbname=" + without_password(unrelated.url())}),
            0);
  auto uploaded = upload({{"file", "unrelated.dump", zarvo_test::read_file(made)}});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const auto before = fingerprint();
  auto answer = restore(std::string(parse(uploaded.body).at("snapshot_id").as_string()));
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(error_message(answer), "Archive is not a snapshot of this system");
  EXPECT_EQ(fingerprint(), before);
  EXPECT_TRUE(leftover_databases(live_name()).empty());
}

TEST_F(Snapshots, AnArchiveWithAMigrationThisBuildLacksIsRefused) {
  make_content();
  // Records a migration with a version far beyond this build's, just long enough for the take to
  // include it. Deleting it afterwards puts the live database back, and the count at the end
  // checks that the refused restore did not bring it in again.
  pool().exec(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) VALUES "
      "(99991231000001, 'from the future', true, '\\x00', 0)");
  auto row = take();
  pool().exec("DELETE FROM _schema_migrations WHERE version = 99991231000001");
  auto answer = restore(std::string(row.at("snapshot_id").as_string()));
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(error_message(answer), "Snapshot was taken by a newer version");
  EXPECT_EQ(count("SELECT count(*) FROM _schema_migrations WHERE version = 99991231000001"), 0);
  EXPECT_TRUE(leftover_databases(live_name()).empty());
}

// The definitions are checked against this build migrated to the versions the archive recorded,
// not to all of this build's: an archive that records one version fewer yet holds what that
// version makes is refused.
TEST_F(Snapshots, AnArchiveIsCheckedAgainstTheVersionsItRecorded) {
  make_content();
  // back() is the last migration in this build's list, so removing its record makes the archive
  // look one version older than the schema it holds.
  const auto last = std::to_string(zarvo_backend::migrations::migrator().back().version);
  // The whole record is kept as JSON, so that it can be put back with the same values in every
  // column, whatever the columns are.
  const auto recorded =
      pool()
          .exec("SELECT to_jsonb(m)::text FROM _schema_migrations m WHERE version = $1::int8",
                {platform::pg::text(last)})
          .one()
          .get<std::string>(0);
  // The record is missing only while the archive is taken; the tables themselves keep what the
  // migration made, and that is the mismatch the restore has to notice.
  pool().exec("DELETE FROM _schema_migrations WHERE version = $1::int8", {platform::pg::text(last)});
  auto row = take();
  // jsonb_populate_record, given a NULL of the table's row type, turns the JSON back into typed
  // columns, so no column has to be named here.
  pool().exec(
      "INSERT INTO _schema_migrations SELECT * FROM jsonb_populate_record(NULL::_schema_migrations, "
      "$1::jsonb)",
      {platform::pg::text(recorded)});
  auto answer = restore(std::string(row.at("snapshot_id").as_string()));
  EXPECT_EQ(answer.status, 400) << answer.body;
  // Only the start of the message is fixed, because the rest names the definition that did not
  // match and depends on the newest migration.
  EXPECT_TRUE(error_message(answer).starts_with("Archive holds a definition this version does not make: "))
      << error_message(answer);
  EXPECT_EQ(
      count("SELECT count(*) FROM _schema_migrations WHERE version = $1::int8", {platform::pg::text(last)}),
      1);
  EXPECT_TRUE(leftover_databases(live_name()).empty());
}

// ------------------------------------------------------------------ foreign archives

// What a crafted archive plants, and where it is refused.
struct Planted {
  std::string what;
  std::string sql;      // run on a copy of the live database, as its superuser; MARKER is a path
  bool at_upload;       // refused by the upload (else by the restore)
  std::string message;  // the refusal begins so
};

TEST_F(Snapshots, CraftedArchivesAreRefusedAndNothingOfThemRuns) {
  // Calling this function creates the MARKER file, the trace the loop looks for afterwards. The
  // command sits in an EXECUTE, so creating the function does not run it; a call does.
  const std::string program_function =
      "CREATE FUNCTION public.f(a text) RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN EXECUTE "
      "format('COPY (SELECT 1) TO PROGRAM %L', 'cat >> MARKER'); RETURN true; END $$;";
  const std::string planted_function =
      "CREATE FUNCTION public.planted() RETURNS text LANGUAGE plpgsql AS $$ BEGIN EXECUTE "
      "format('COPY (SELECT 1) TO PROGRAM %L', 'cat >> MARKER'); RETURN 'x'; END $$;";
  // The last three cases hold kinds of entries that show in the archive's table of contents and
  // are refused at the upload. The others consist of ordinary kinds and get as far as the restore:
  // the CHECK fails during the load because the loading role may not run programs, and the rest
  // are found when definitions are compared with this build's.
  const std::vector<Planted> table = {
      {"a CHECK running a program as the server's account",
       program_function +
           "CREATE TABLE public.zz (a text CHECK (public.f(a))); INSERT INTO public.zz VALUES ('x');",
       false,
       "Restore refused: pg_restore: error: COPY failed for table \"zz\": ERROR:  must be superuser or have "
       "privileges of the pg_execute_server_program role"},
      {"a SECURITY DEFINER function",
       "CREATE FUNCTION public.sd() RETURNS text LANGUAGE sql SECURITY DEFINER AS $$ SELECT "
       "current_user::text "
       "$$;",
       false,
       "Archive holds a definition this version does not make: function: public.sd() f sql definer=true"},
      {"a default calling a planted function",
       planted_function +
           "ALTER TABLE public.snapshots ALTER COLUMN error_message SET DEFAULT public.planted();",
       false, "Archive holds a definition this version does not make: default of snapshots: error_message"},
      {"a trigger on a fixed table",
       planted_function +
           "CREATE FUNCTION public.fire() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
           "public.planted(); "
           "RETURN NEW; END $$; CREATE TRIGGER fire AFTER INSERT ON public.snapshots FOR EACH ROW EXECUTE "
           "FUNCTION public.fire();",
       false, "Archive holds a definition this version does not make: "},
      {"a changed body of one of ours",
       "CREATE OR REPLACE FUNCTION public.trigger_set_updated_at() RETURNS trigger LANGUAGE plpgsql AS $$ "
       "BEGIN NEW.updated_at = now() + interval '1 day'; RETURN NEW; END $$;",
       false,
       "Archive holds a definition this version does not make: function: public.trigger_set_updated_at()"},
      {"a VIEW", "CREATE VIEW public.v AS SELECT 1 AS one;", true,
       "Archive holds an entry a snapshot never holds: VIEW public v "},
      {"a large object", "SELECT lo_from_bytea(0, 'planted');", true,
       "Archive holds an entry a snapshot never holds: "},
      {"a function of another schema",
       "CREATE SCHEMA elsewhere; CREATE FUNCTION elsewhere.g() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$;",
       true, "Archive holds an entry a snapshot never holds: SCHEMA - elsewhere "},
  };
  make_content();
  auto taken = take();
  const fs::path archive = snapshots_dir() / std::string(taken.at("file_name").as_string());
  const auto before = table_checksums();
  // The archive loaded once; each case crafts its own copy of what it loaded.
  zarvo_test::TestDatabase loaded(false);
  ASSERT_EQ(run_debian("pg_restore", {"--no-owner", "--no-privileges", "--exit-on-error",
                                      "--dbname=" + without_password(loaded.url()), archive.string()}),
            0);
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    // A path of its own for each case, so a file left by one cannot be mistaken for another's.
    const std::string marker = "/tmp/zarvo-planted-" + platform::Uuid::v4().str();
    std::string sql = c.sql;
    // Replaces the occurrences one after another. The loop ends because the new path does not
    // itself contain MARKER in capitals.
    for (auto at = sql.find("MARKER"); at != std::string::npos; at = sql.find("MARKER"))
      sql.replace(at, 6, marker);
    const DatabaseCopy copy(loaded.name());
    // The connection is a temporary that closes at the end of the statement. batch sends the
    // several commands of one case together.
    platform::pg::Connection::connect(copy.url)->batch(sql);
    fs::remove(marker);  // the crafting ran what it planted as the superuser
    const fs::path made = folder_.path / ("crafted-" + platform::Uuid::v4().str() + ".dump");
    ASSERT_EQ(
        run_debian("pg_dump", {"-Fc", "--file=" + made.string(), "--dbname=" + without_password(copy.url)}),
        0);
    auto uploaded = upload({{"file", "crafted.dump", zarvo_test::read_file(made)}});
    // Holds the answer that carries the refusal: the upload's for cases stopped there, otherwise
    // the restore's. The checks below then serve both kinds.
    HttpAnswer refused = uploaded;
    if (c.at_upload) {
      EXPECT_EQ(uploaded.status, 400) << uploaded.body;
    } else {
      ASSERT_EQ(uploaded.status, 201) << uploaded.body;
      refused = restore(std::string(parse(uploaded.body).at("snapshot_id").as_string()));
      EXPECT_EQ(refused.status, 400) << refused.body;
    }
    EXPECT_EQ(error_message(refused).rfind(c.message, 0), 0u) << error_message(refused);
    // Error texts come partly from programs that were given file paths, so this checks that the
    // server's directory does not show up in the answer.
    EXPECT_EQ(refused.body.find(snapshots_dir().string()), std::string::npos) << refused.body;
    // Nothing ran, nothing stayed: the live tables are as they were and writes go on.
    take();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(table_checksums(), before);
    // The row checksums do not cover functions, so the catalogue is asked for the planted names
    // directly.
    EXPECT_EQ(count("SELECT count(*) FROM pg_proc WHERE proname IN ('f', 'sd', 'planted', 'fire', 'g')"), 0);
    EXPECT_TRUE(leftover_databases(live_name()).empty());
    fs::remove(marker);
  }
  // No file is left unlisted by a refused upload.
  for (const auto& entry : fs::directory_iterator(snapshots_dir())) {
    const auto name = entry.path().filename().string();
    // Archives refused at the restore keep their file and their row, so the directory is not empty
    // here. The check is that every file has exactly one row, which means refused uploads left
    // nothing behind.
    EXPECT_EQ(count("SELECT count(*) FROM snapshots WHERE file_name = $1", {platform::pg::text(name)}), 1)
        << name;
  }
}

TEST_F(Snapshots, TheRestoreRoleHoldsNoRightsBetweenLoads) {
  make_content();
  auto row = take();
  ASSERT_EQ(restore(std::string(row.at("snapshot_id").as_string())).status, 204);
  auto admin = platform::pg::Connection::connect(zarvo_test::admin_url());
  // The role's name follows from the live database's name; the start-up test below relies on the
  // same rule.
  const std::string role = live_name() + "_restorer";
  // pg_authid is read, not pg_roles, because pg_roles masks the password column and could not show
  // that it is NULL. It needs a superuser, hence the admin connection.
  auto found = admin->exec(
      "SELECT rolsuper, rolcreaterole, rolcreatedb, rolcanlogin, rolpassword IS NULL, rolinherit FROM "
      "pg_authid "
      "WHERE rolname = $1",
      {platform::pg::text(role)});
  ASSERT_EQ(found.size(), 1);
  const auto r = found.one();
  // In the order of the SELECT: no superuser, no creating of roles or databases, no login, and no
  // password stored. Inheriting is PostgreSQL's default and gives nothing here, as the next query
  // finds the role a member of no other.
  EXPECT_FALSE(r.get<bool>(0));
  EXPECT_FALSE(r.get<bool>(1));
  EXPECT_FALSE(r.get<bool>(2));
  EXPECT_FALSE(r.get<bool>(3));
  EXPECT_TRUE(r.get<bool>(4));
  EXPECT_TRUE(r.get<bool>(5));
  EXPECT_EQ(
      admin
          ->exec("SELECT 1 FROM pg_auth_members m JOIN pg_roles u ON u.oid = m.member WHERE u.rolname = $1",
                 {platform::pg::text(role)})
          .size(),
      0);
  // What it loaded belongs to the program's own role now, the database too.
  EXPECT_EQ(
      count("SELECT count(*) FROM pg_class c JOIN pg_roles r ON r.oid = c.relowner WHERE r.rolname = $1",
            {platform::pg::text(role)}),
      0);
  EXPECT_EQ(count("SELECT count(*) FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba WHERE "
                  "d.datname = current_database() AND r.rolname = current_user"),
            1);
}

TEST_F(Snapshots, RestoreAndDeleteRefuseWhatIsNotTheCallers) {
  auto row = take();
  const std::string id(row.at("snapshot_id").as_string());
  const fs::path file = snapshots_dir() / std::string(row.at("file_name").as_string());
  {
    // Another user sees none of it.
    zarvo_auth_test::ScopedEnv other("ZARVO_ORG_USER_ID", platform::Uuid::v4().str().c_str());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/snapshots/" + id + "/restore"}, {"DELETE", "/api/snapshots/" + id}}) {
      auto answer = send(method, path);
      // The answer is the same 404 as for an id that does not exist, so another user cannot tell
      // that the archive is there.
      EXPECT_EQ(answer.status, 404) << method << " " << answer.body;
      EXPECT_EQ(error_message(answer), "not found");
    }
    EXPECT_TRUE(parse(send("GET", "/api/snapshots").body).at("data").as_array().empty());
  }
  EXPECT_TRUE(fs::exists(file));
  // With the file gone but the row still there, a restore is refused with a clear message, while
  // deleting must still work so that the user can get rid of the entry.
  fs::remove(file);
  auto missing = restore(id);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_message(missing), "Snapshot file not found on disk");
  EXPECT_EQ(send("DELETE", "/api/snapshots/" + id).status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM snapshots WHERE user_id = $1", {platform::pg::uuid(user_)}), 0);
  EXPECT_EQ(restore("not-a-uuid").status, 400);
}

TEST_F(Snapshots, InTokenModeOnlyAnAdminRestoresOrUploads) {
  auto key = zarvo_auth_test::TestKey::ec();
  auto state = zarvo_auth_test::state_on(shared_pool());
  state.database_url = url();
  state.snapshots_dir = snapshots_dir();
  state.pg_bin_dir = zarvo_test::pg_bin_dir().string();
  // Setting a public key puts the backend into token mode, where requests need a bearer token
  // signed with the matching private key.
  state.jwt_key =
      std::make_shared<platform::jwt::PublicKey>(platform::jwt::PublicKey::from_pem(key.public_pem));
  backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  // The token holds just the user and an expiry ten minutes ahead. The role is not in it; it comes
  // from the environment variable set in the loop.
  const std::string token = zarvo_auth_test::sign(
      key, "ES256",
      R"({"sub":")" + user_.str() + R"(","exp":)" + std::to_string(zarvo_auth_test::now_s() + 600) + "}");
  const auto call = [&](const std::string& path, const std::string& content_type, const std::string& body) {
    return zarvo_test::http_request("POST", backend_->url(path),
                                    {{"Authorization", "Bearer " + token}, {"Content-Type", content_type}},
                                    body);
  };
  // An id that matches no archive tells the two roles apart without restoring anything: the admin
  // gets past the role check and meets 404, the editor stops at 403.
  const std::string missing = "/api/snapshots/" + platform::Uuid::v4().str() + "/restore";
  const std::string multipart = std::string("multipart/form-data; boundary=") + kSnapshotBoundary;
  // A one-byte file works the same way for uploads: the admin is refused for the content with 400,
  // the editor for the role with 403.
  const std::string form = snapshot_form_body({{"file", "x.dump", "P"}});
  for (const char* role : {"editor", "admin"}) {
    SCOPED_TRACE(role);
    zarvo_auth_test::ScopedEnv r("ZARVO_ORG_ROLE", role);
    const bool admin = std::string(role) == "admin";
    EXPECT_EQ(call(missing, "application/json", "").status, admin ? 404 : 403);
    EXPECT_EQ(call("/api/snapshots/import", multipart, form).status, admin ? 400 : 403);
  }
}

// ------------------------------------------------------------------ start-up and scheduler

TEST_F(Snapshots, StartUpDropsWhatAnInterruptedRestoreLeft) {
  auto admin = platform::pg::Connection::connect(zarvo_test::admin_url());
  const std::string live = live_name();
  // These are the two names a restore uses on its way: the database being loaded and the live one
  // moved aside. Neither needs any content for this test.
  for (const auto& suffix : {"_restore_0badf00d", "_replaced_0badf00d"})
    admin->exec("CREATE DATABASE " + platform::pg::quote_ident(live + suffix));
  // A load killed half-way left the restore role able to log in.
  const std::string role = platform::pg::quote_ident(live + "_restorer");
  // Roles belong to the whole server and not to a database, so one left by an earlier restore may
  // already exist, and CREATE ROLE would then fail.
  if (admin->exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {platform::pg::text(live + "_restorer")})
          .empty())
    admin->exec("CREATE ROLE " + role);
  admin->exec("ALTER ROLE " + role + " LOGIN PASSWORD 'left-behind'");
  // A database without the live name in front must survive the clean-up; the query for its name
  // below checks that.
  zarvo_test::TestDatabase bystander(false);
  service::drop_leftover_databases(url());
  EXPECT_TRUE(leftover_databases(live).empty());
  EXPECT_FALSE(admin
                   ->exec("SELECT rolcanlogin FROM pg_roles WHERE rolname = $1",
                          {platform::pg::text(live + "_restorer")})
                   .one()
                   .get<bool>(0));
  EXPECT_EQ(
      admin->exec("SELECT 1 FROM pg_database WHERE datname = $1", {platform::pg::text(bystander.name())})
          .size(),
      1);
  EXPECT_EQ(count("SELECT 1::bigint"), 1);  // the live database is still there
}

TEST_F(Snapshots, AnArchiveIsListedOnlyWholeAndStartUpRemovesUnfinishedOnes) {
  // A take in progress writes "<name>.partial"; killed there, start-up removes the file.
  std::atomic<bool> seen_partial = false;
  // Called directly and not through a route, because the test needs to hand in a stop token.
  service::Archives archives{url(), snapshots_dir(), zarvo_test::pg_bin_dir()};
  // The directory must exist before the watcher starts: directory_iterator throws on a missing
  // path, and an exception leaving a thread ends the program.
  fs::create_directories(snapshots_dir());
  std::stop_source stop;
  // Looks about once a millisecond, up to 4000 times, for a ".dump.partial" file and asks the take
  // to stop as soon as one shows. If none appears it asks anyway, so the thread ends and the
  // EXPECT below reports it.
  std::thread watcher([&] {
    for (int i = 0; i < 4000 && !seen_partial; ++i) {
      for (const auto& e : fs::directory_iterator(snapshots_dir()))
        if (e.path().string().ends_with(".dump.partial")) seen_partial = true;
      if (!seen_partial) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.request_stop();
  });
  try {
    // A stopped take ends in Stopped, which is expected here. It must not leave a finished
    // archive, because the final listing allows just the one from the later take().
    service::create_snapshot(pool(), user_, archives, stop.get_token());
  } catch (const service::Stopped&) {
  }
  watcher.join();
  EXPECT_TRUE(seen_partial);
  // One leftover for each way an archive comes in, a take and an upload. The complete archive
  // added next shows that the clean-up goes by the ending and spares finished files.
  zarvo_test::write_file(snapshots_dir() / "zarvo_snapshot_killed.dump.partial", "PGDMP half");
  zarvo_test::write_file(snapshots_dir() / "zarvo_import_killed.dump.partial", "PGDMP");
  auto kept = take();
  service::remove_partial_files(snapshots_dir());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(snapshots_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{std::string(kept.at("file_name").as_string())}));
}

// Adds helpers that write settings, users and archives straight into the tables. The scheduler
// tests need archives with a past date and several users at once, which the routes do not offer.
class SnapshotScheduler : public Snapshots {
 protected:
  // Writes past the route's validation; the table's own constraints still apply unless a test has
  // dropped them. An existing row of the user is overwritten.
  void configure(const platform::Uuid& user, bool enabled, int frequency_hours, int retention_days) {
    pool().exec(
        "INSERT INTO snapshot_config (user_id, enabled, frequency_hours, retention_days) VALUES ($1, $2, $3, "
        "$4) "
        "ON CONFLICT (user_id) DO UPDATE SET enabled = $2, frequency_hours = $3, retention_days = $4",
        {platform::pg::uuid(user), platform::pg::boolean(enabled), platform::pg::int4(frequency_hours),
         platform::pg::int4(retention_days)});
  }
  platform::Uuid new_user() {
    auto id = platform::Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {platform::pg::uuid(id)});
    return id;
  }
  // An archive row (and its file) of `user`, `age` old.
  std::string archive(const platform::Uuid& user, const std::string& age,
                      const std::string& status = "completed") {
    // The "old" after the prefix keeps these archives out of taken_by, whose pattern wants a 2 in
    // that place. The file holds five bytes, which matches the size stored in the row.
    const std::string name = "zarvo_snapshot_old_" + platform::Uuid::v4().str().substr(0, 8) + ".dump";
    fs::create_directories(snapshots_dir());
    zarvo_test::write_file(snapshots_dir() / name, "PGDMP");
    pool().exec(
        "INSERT INTO snapshots (user_id, file_name, file_size_bytes, status, created_at) VALUES ($1, $2, 5, "
        "$3, "
        "now() - $4::interval)",
        {platform::pg::uuid(user), platform::pg::text(name), platform::pg::text(status),
         platform::pg::text(age)});
    return name;
  }
  std::int64_t taken_by(const platform::Uuid& user) {
    // Counts archives the service itself took: their names go on with digits that start with 2, as
    // in "zarvo_snapshot_2...", while the planted ones go on with "old".
    return count("SELECT count(*) FROM snapshots WHERE user_id = $1 AND file_name LIKE 'zarvo_snapshot_2%'",
                 {platform::pg::uuid(user)});
  }
  service::Archives archives() const { return {url(), snapshots_dir(), zarvo_test::pg_bin_dir()}; }
};

TEST_F(SnapshotScheduler, APassTakesForDueUsersAndRemovesExpiredArchives) {
  struct User {
    std::string what;
    bool enabled;
    std::vector<std::pair<std::string, std::string>> archives;  // age, status
    std::int64_t taken;
  };
  // Settings are 24 hours and 7 days throughout. 23 hours is short of the interval, so nothing is
  // taken; 25 hours is past it, so one is. A failed archive does not count as the newest one, so
  // that user is due although it is just an hour old.
  const std::vector<User> table = {
      {"no archive", true, {}, 1},
      {"newest 23 hours old", true, {{"23 hours", "completed"}}, 0},
      {"newest 25 hours old", true, {{"25 hours", "completed"}}, 1},
      {"only failed ones", true, {{"1 hour", "failed"}}, 1},
      {"disabled", false, {}, 0},
  };
  std::vector<platform::Uuid> users;
  for (const auto& u : table) {
    users.push_back(new_user());
    configure(users.back(), u.enabled, 24, 7);
    for (const auto& [age, status] : u.archives) archive(users.back(), age, status);
  }
  // Retention: a disabled user's archives of every kind older than 7 days go, files included;
  // a user without settings keeps everything.
  const auto disabled = users[4];
  std::vector<std::string> expired = {archive(disabled, "8 days"), archive(disabled, "9 days", "failed")};
  const auto kept_recent = archive(disabled, "6 days");
  const auto unconfigured = new_user();
  const auto kept_unconfigured = archive(unconfigured, "30 days");

  // Set up before the pass, so that it captures the lines the pass writes.
  zarvo_test::LogLines logs("info");
  // The empty last argument is a stop token that can never be triggered, so the pass runs to its
  // end.
  service::run_scheduler_pass(pool(), archives(), {});
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].what);
    EXPECT_EQ(taken_by(users[i]), table[i].taken);
  }
  for (const auto& name : expired) {
    EXPECT_FALSE(fs::exists(snapshots_dir() / name)) << name;
    EXPECT_EQ(count("SELECT count(*) FROM snapshots WHERE file_name = $1", {platform::pg::text(name)}), 0);
  }
  EXPECT_TRUE(fs::exists(snapshots_dir() / kept_recent));
  EXPECT_TRUE(fs::exists(snapshots_dir() / kept_unconfigured));
  EXPECT_EQ(count("SELECT count(*) FROM snapshots WHERE user_id = $1", {platform::pg::uuid(unconfigured)}),
            1);
  EXPECT_EQ(logs.count("Creating scheduled snapshot for user " + users[0].str()), 1);
  EXPECT_EQ(logs.count("created for user " + users[0].str() + " (status: completed)"), 1);

  // The next pass finds nobody due.
  service::run_scheduler_pass(pool(), archives(), {});
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(taken_by(users[i]), table[i].taken) << table[i].what;
}

TEST_F(SnapshotScheduler, ARowOutOfBoundsOrAFailingUserStopsNobodyElse) {
  const auto desktop = new_user();
  configure(desktop, true, 24, 7);
  const auto expired = archive(desktop, "8 days");
  // Rows from before the bounds, as an older archive may bring them.
  pool().exec(
      "ALTER TABLE snapshot_config DROP CONSTRAINT snapshot_config_retention_days_range, DROP CONSTRAINT "
      "snapshot_config_frequency_hours_range");
  const auto huge = new_user();
  // Without the constraints the largest int goes into both columns, a value the scheduler has to
  // cope with by itself.
  configure(huge, true, 2147483647, 2147483647);
  const auto huge_recent = archive(huge, "1 hour");
  // Older than the longest retention of 36500 days, about a hundred years, so it has to go even
  // though the stored value would keep it.
  const auto huge_ancient = archive(huge, "101 years");
  // A user whose statements fail: every delete of its archives is refused.
  const auto failing = new_user();
  configure(failing, true, 24, 7);
  const auto failing_old = archive(failing, "8 days");
  pool().exec(
      "CREATE OR REPLACE FUNCTION public.refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'refused for this user'; END $$");
  // The trigger makes deletes fail for this one user's rows. The id is pasted into the text
  // because a trigger definition takes no parameters.
  pool().exec("CREATE TRIGGER refuse BEFORE DELETE ON snapshots FOR EACH ROW WHEN (OLD.user_id = '" +
              failing.str() + "') EXECUTE FUNCTION public.refuse_delete()");
  zarvo_test::LogLines logs("info");
  service::run_scheduler_pass(pool(), archives(), {});
  // The clean-up comes before the checks, since the database is shared with the suite's other
  // tests. The trigger goes first, because the function cannot be dropped while a trigger uses it.
  pool().exec("DROP TRIGGER refuse ON snapshots");
  pool().exec("DROP FUNCTION public.refuse_delete()");
  // The suite's database gets its bounds back.
  pool().exec("DELETE FROM snapshot_config WHERE user_id = $1", {platform::pg::uuid(huge)});
  pool().exec(
      "ALTER TABLE snapshot_config ADD CONSTRAINT snapshot_config_frequency_hours_range CHECK "
      "(frequency_hours BETWEEN 1 AND 87600), ADD CONSTRAINT snapshot_config_retention_days_range CHECK "
      "(retention_days BETWEEN 1 AND 36500)");
  // The desktop user's archive expired and a new one was taken.
  EXPECT_FALSE(fs::exists(snapshots_dir() / expired));
  EXPECT_EQ(taken_by(desktop), 1);
  // The huge values are held to their bounds: 100 years keep, a frequency of ten years is not due.
  EXPECT_TRUE(fs::exists(snapshots_dir() / huge_recent));
  EXPECT_FALSE(fs::exists(snapshots_dir() / huge_ancient));
  // Its newest archive is one hour old, far less than the ten years its frequency is cut to.
  EXPECT_EQ(taken_by(huge), 0);
  // The failing user is logged and skipped, its archive kept, and still served after.
  EXPECT_EQ(logs.count("Snapshot cleanup error for user " + failing.str() + ": Database error: "), 1);
  EXPECT_TRUE(fs::exists(snapshots_dir() / failing_old));
  // An error during the clean-up does not cost the user the new archive: the taking still happens
  // in the same pass.
  EXPECT_EQ(taken_by(failing), 1);
  // Subtracting 2147483647 days from now leaves PostgreSQL's range of timestamps and gives this
  // error, so its absence shows that the value was cut down before it was used.
  EXPECT_EQ(logs.count("timestamp out of range"), 0);
}

TEST_F(SnapshotScheduler, TheTaskPassesAtItsIntervalAndAStopEndsIt) {
  const auto user = new_user();
  configure(user, true, 24, 7);
  auto task = service::start_scheduler(shared_pool(), archives(), std::chrono::seconds(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the first archive appears and gives up after 30 seconds, so a task that does
  // nothing fails the check below and does not hang the test.
  while (taken_by(user) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The task runs every second, but once the first archive is there the user is not due for
  // another 24 hours, so the count is exactly one.
  EXPECT_EQ(taken_by(user), 1);
  const auto asked = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();
  // The stop must wake the task from its wait between passes; join has to return within a second
  // of the request.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

}  // namespace
