// Seeds over the suite's database and HTTP: the export's content rules and its gzip file, the
// three import modes with references mapped onto the rows they land on, an import that fails
// half-way leaving nothing, two imports of one user at once, and the seed file upload.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "backend/entity_test_support.hpp"
#include "platform/gzip.hpp"
#include "platform/process.hpp"
#include "services/entities/custom_field_type_service.hpp"
#include "services/entities/entity_group_service.hpp"
#include "services/entities/entity_relationship_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/sync/seed_service.hpp"
#include "support/test_util.hpp"
#include "sync_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace seeds = zarvo_backend::services::seed_service;
namespace types = zarvo_backend::services::entity_type_service;
namespace rows = zarvo_backend::services::entity_row_service;
namespace orch = zarvo_backend::models::orchestration;
using platform::Uuid;
using zarvo_sync_test::parse;
using zarvo_test::HttpAnswer;

// Both the body's delimiter lines and the Content-Type header are built from this one string, so
// they cannot drift apart. No part's data may contain it after a line break and two dashes, or the
// part would end early.
constexpr const char* kBoundary = "zarvo-seed-test-boundary";

// One part of a multipart form. Without a filename the part's header carries only its name; name
// and filename are put between quotes unescaped, so neither may hold a quote or a line break.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};
// Writes the parts in the order given, which matters to the tests that send two parts of one name.
// An empty list yields the closing delimiter alone.
std::string form_body(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    // The blank line ends the part's headers, and the line break after the data belongs to the
    // next delimiter, not to the data. Binary data therefore arrives byte for byte.
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole form; without them a reader would
  // wait for another part.
  return out + "--" + kBoundary + "--\r\n";
}

// A gzip member of `count` copies of `block` and then `tail`, each deflated once: a raw deflate
// stream of its own, ended by a full flush, refers to nothing before its start and ends on a
// byte, so copies of the block's one after another and the tail's final one make one stream.
std::string repeated_gzip(const std::string& block, std::size_t count, const std::string& tail) {
  // Deflates one string in a single call with a fresh stream. The window bits of -15 ask for raw
  // deflate without header or checksum, which is what lets the pieces be joined inside one gzip
  // member.
  const auto deflated = [](const std::string& in, int flush) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE), Z_OK);
    // deflateBound covers a stream finished in one call; the 64 bytes on top leave room for the
    // marker a full flush appends.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A finished stream reports Z_STREAM_END, while a full flush leaves the stream open and
    // reports Z_OK. Any other answer means that the piece is incomplete and could not be joined.
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    // All input taken and output space left over together show that the flush completed. A full
    // output buffer could mean that bytes are still pending in the stream.
    EXPECT_TRUE(z.avail_in == 0 && z.avail_out > 0);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  // The CRC of one piece alone, starting from 0, which is the CRC of no bytes. The length must fit
  // zlib's uInt.
  const auto crc_of = [](const std::string& s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  const std::string once = deflated(block, Z_FULL_FLUSH);
  // The ten bytes of a gzip header: magic, deflate as the method, no flags, no time, unknown
  // system. The explicit length is needed because the header holds zero bytes, at which a plain C
  // string would stop.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  out.reserve(out.size() + once.size() * count + 64);
  uLong crc = 0;
  // Taken once for the block, so that the loop never reads the block's bytes again.
  const uLong block_crc = crc_of(block);
  for (std::size_t i = 0; i < count; ++i) {
    out += once;
    // Derives the CRC of the joined text from the two CRCs and the length of the second part. That
    // gives the checksum of a gigabyte of output without ever building it.
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
  }
  // Only the tail is deflated with Z_FINISH, so only it carries the final-block bit. It has to
  // come last, since a decoder stops there and reads the trailer next.
  out += deflated(tail, Z_FINISH);
  crc = crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
  // The trailer holds the uncompressed length modulo 2^32. For 1024 blocks of 1 MiB and a tail of
  // one byte it is 1073741825, which still fits.
  const auto size = static_cast<std::uint32_t>(block.size() * count + tail.size());
  // The CRC goes first, then the length, each as four bytes with the lowest first. A length of 7
  // is written as 07 00 00 00.
  for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size})
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xff);
  return out;
}

// Takes the text at error.message of a JSON error answer. A body that is not JSON or has another
// shape is returned whole, so a failed comparison prints what the server really sent.
std::string message_of(const HttpAnswer& a) {
  try {
    return std::string(parse(a.body).at("error").at("message").as_string());
  } catch (const std::exception&) {
    return a.body;
  }
}

// Builds the JSON text of one optional text field. What is passed as extra is pasted in before the
// closing brace and so must start with a comma, as in ,"custom_type_id":"...".
std::string field(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","field_type":"text","required":false)" + extra + "}";
}

// Fixture that gives each test an HTTP backend whose snapshots folder lies in a temporary
// directory. Tests set up data by calling the services directly and then drive exports and imports
// mostly over HTTP, so both sides must work on the same database and user.
class Seeds : public zarvo_sync_test::SyncSuite {
 protected:
  // The base suite is set up first, as the state is built on its pool. The snapshots folder must
  // be set before the state is moved into the backend, because the local copy is given up there.
  void SetUp() override {
    SyncSuite::SetUp();
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.snapshots_dir = (folder_.path / "snapshots").string();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }

  // Sends the JSON content type even when the body is empty, as it is for GET.
  HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {}) const {
    return zarvo_test::http_request(method, backend_->url(path), {{"Content-Type", "application/json"}},
                                    body);
  }
  // The query is appended as it stands and has to bring its own question mark, as in
  // "?mode=replace". The status is not checked here, so callers that parse the body directly rely
  // on the import having worked.
  HttpAnswer upload(const std::vector<FormPart>& parts, const std::string& query = "") const {
    return zarvo_test::http_request(
        "POST", backend_->url("/api/snapshots/seed/import" + query),
        {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, form_body(parts));
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed request
  // the body is still parsed, and may throw.
  bj::object exported(const std::string& path = "/api/snapshots/seed") const {
    auto answer = send("GET", path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return parse(answer.body).as_object();
  }
  // Posts a seed and checks the status. The shape of the result follows the status that really
  // came back: the import's counts and warnings for 201, otherwise an object with just the error
  // message. A caller expecting 400 therefore reads "message".
  bj::object imported(const std::string& seed, int status = 201) const {
    auto answer = send("POST", "/api/snapshots/seed", seed);
    EXPECT_EQ(answer.status, status) << answer.body;
    return answer.status == 201 ? parse(answer.body).as_object()
                                : bj::object{{"message", message_of(answer)}};
  }

  // Takes the field definitions as the text of a JSON array and calls the service without HTTP.
  // With no group the type belongs to none.
  Uuid make_type(const std::string& name, const std::string& fields_json,
                 std::optional<Uuid> group = {}) const {
    return types::create_entity_type_with_group(pool(), user_, {name, std::nullopt, parse(fields_json)},
                                                group)
        .entity_type_id;
  }
  Uuid make_row(const Uuid& type, const std::string& data) const {
    return rows::create_entity_row(pool(), user_, type, {parse(data)}, "user").row_id;
  }
  // Returns the rows' data without their ids, in the order the service lists them. Tests that need
  // ids call list_entity_rows themselves.
  std::vector<bj::object> rows_of(const Uuid& type) const {
    std::vector<bj::object> out;
    for (auto& r : rows::list_entity_rows(pool(), user_, type)) out.push_back(r.data.as_object());
    return out;
  }
  // Looks the name up among the test user's types only, so a type of another user with the same
  // name is not found. Gives nullopt when there is none.
  std::optional<Uuid> type_named(const std::string& name) const {
    auto row = pool()
                   .exec("SELECT entity_type_id FROM custom_entity_types WHERE user_id = $1 AND name = $2",
                         {pg::uuid(user_), pg::text(name)})
                   .maybe_one();
    if (!row) return std::nullopt;
    return row->get<Uuid>(0);
  }
  // Everything an import can leave: types, groups, custom field types, relationships.
  std::int64_t schema_objects() const {
    // Adds four counts in one statement, each limited to the test user by the same parameter. A
    // sum of 0 proves that every one of the four is 0, which is how the tests show that a refused
    // import left nothing.
    return count(
        "SELECT (SELECT count(*) FROM custom_entity_types WHERE user_id = $1) + (SELECT count(*) FROM "
        "entity_groups WHERE user_id = $1) + (SELECT count(*) FROM custom_field_types WHERE user_id = $1) + "
        "(SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1)",
        {pg::uuid(user_)});
  }

  // People (in group Staff) and Books (in Library, referencing People and using the caller's own
  // custom field type and a system one); Loans (in Archive) referencing Books.
  struct Workspace {
    // Ids from the workspace, kept because the expected references and placeholders are spelled
    // with them. The one row of Loans has no id here, as no test refers to it.
    Uuid people, books, loans, ada, grace, dune, emma, own_custom, system_custom;
  };
  // The order of creation is fixed by the references: a group before the types put into it, a type
  // before the fields that name it, a row before the rows that point at it. It also decides the
  // expected order of rows and relationships, which are exported newest first.
  Workspace workspace() const {
    namespace groups = zarvo_backend::services::entity_group_service;
    namespace custom = zarvo_backend::services::custom_field_type_service;
    Workspace w;
    const auto staff =
        groups::create_group(pool(), user_, {"Staff", std::nullopt, std::nullopt, std::nullopt}).group_id;
    const auto library =
        groups::create_group(pool(), user_, {"Library", "books", "book", std::nullopt}).group_id;
    // Archive and Empty are given no type at all, Loans being made without a group. Both must be
    // missing from the export, which lists only the groups its types use.
    groups::create_group(pool(), user_, {"Archive", std::nullopt, std::nullopt, std::nullopt});
    groups::create_group(pool(), user_, {"Empty", std::nullopt, std::nullopt, std::nullopt});
    w.own_custom =
        custom::create_custom_field_type(
            pool(), user_, {"ISBN", std::nullopt, "text", parse(R"({"pattern":"^[0-9-]+$"})"), std::nullopt})
            .type_id;
    // Takes whichever system type the database yields first, so tests must not depend on its name
    // or rules. At least one has to exist for the query to return a row.
    w.system_custom =
        pool().exec("SELECT type_id FROM custom_field_types WHERE is_system LIMIT 1").one().get<Uuid>(0);
    w.people = make_type("People", "[" + field("name") + "]", staff);
    // The author field names a display field, which gives a detached reference a readable label.
    // The isbn and ip fields differ in whose custom type they use: the user's own must travel with
    // an export, the system's must not.
    w.books = make_type("Books",
                        "[" + field("title") + "," +
                            field("author", R"(,"reference_entity_type_id":")" + w.people.str() +
                                                R"(","reference_display_field":"name")") +
                            "," + field("isbn", R"(,"custom_type_id":")" + w.own_custom.str() + "\"") + "," +
                            field("ip", R"(,"custom_type_id":")" + w.system_custom.str() + "\"") + "]",
                        library);
    // The reference to Books has no display field, so the label of a detached reference falls back
    // to the row's id.
    w.loans = make_type("Loans",
                        "[" + field("book", R"(,"reference_entity_type_id":")" + w.books.str() + "\"") + "]");
    w.ada = make_row(w.people, R"({"name":"Ada"})");
    w.grace = make_row(w.people, R"({"name":"Grace"})");
    // Dune is made before Emma, so in a newest-first list Emma is at index 0 and Dune at index 1.
    // The tests index the exported rows by that.
    w.dune = make_row(w.books, R"({"title":"Dune","author":")" + w.ada.str() + R"(","isbn":"123"})");
    // Emma has no isbn on purpose: once isbn is the match key of Books, a merge has nothing to
    // match this row by.
    w.emma = make_row(w.books, R"({"title":"Emma","author":")" + w.grace.str() + R"("})");
    make_row(w.loans, R"({"book":")" + w.dune.str() + R"("})");
    namespace rel = zarvo_backend::services::entity_relationship_service;
    // "written by" is made before "lends", which is why the export lists "lends" first.
    rel::create_relationship(pool(), user_,
                             {w.books, w.people, "one_to_many", "written by", std::nullopt, std::nullopt});
    rel::create_relationship(pool(), user_,
                             {w.loans, w.books, "one_to_many", "lends", std::nullopt, std::nullopt});
    return w;
  }

  // Holds every file the tests write, including the snapshots folder the backend is pointed at in
  // SetUp.
  zarvo_test::TempDir folder_;
};

// Keeps the order of the list, so comparing its result with a vector checks the order as well as
// the content. It throws when an element lacks the key.
std::vector<std::string> names_of(const bj::value& list, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.at(key).as_string());
  return out;
}

// Compares the answer's bytes, which also fixes the order of the members and shows that
// custom_field_types is left out, not sent as an empty list.
TEST_F(Seeds, AnEmptyWorkspaceExportsTheFourMembers) {
  auto answer = send("GET", "/api/snapshots/seed");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"version":2,"groups":[],"entity_types":[],"relationships":[]})");
}

// Runs five exports over one unchanged workspace, from everything down to a single type, so each
// block shows what the selection alone changes.
TEST_F(Seeds, TheExportFollowsItsContentRules) {
  const auto w = workspace();
  {
    const auto seed = exported();
    // The types come in order of name although People was created first. The indexes used below
    // depend on this: 0 is Books, 1 is Loans, 2 is People.
    EXPECT_EQ(names_of(seed.at("entity_types")), (std::vector<std::string>{"Books", "Loans", "People"}));
    EXPECT_EQ(names_of(seed.at("groups")), (std::vector<std::string>{"Library", "Staff"}));
    EXPECT_EQ(names_of(seed.at("relationships")), (std::vector<std::string>{"lends", "written by"}))
        << "newest first";
    ASSERT_TRUE(seed.contains("custom_field_types"));
    EXPECT_EQ(names_of(seed.at("custom_field_types")), (std::vector<std::string>{"ISBN"}))
        << "no system type";
    // The selection member describes a choice of types, so an export of everything has none.
    EXPECT_FALSE(seed.contains("selection"));
    const auto& books = seed.at("entity_types").at(0);
    EXPECT_EQ(books.at("group_name"), "Library");
    EXPECT_EQ(books.at("rows").as_array().size(), 2u);
    EXPECT_EQ(books.at("rows").at(0).at("title"), "Emma") << "newest first";
    EXPECT_EQ(books.at("rows").at(0).at("author"), bj::value(w.grace.str().c_str())) << "People is carried";
    // A type without a group still has the member, with null as its value.
    EXPECT_EQ(seed.at("entity_types").at(1).at("group_name"), nullptr);
  }
  {
    // Books with rows, People schema-only, Loans left out; a name that names nothing is echoed.
    auto answer = send("POST", "/api/snapshots/seed/export",
                       R"({"entity_type_names":["Books","People","Nope"],"schema_only_names":["People"]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto result = parse(answer.body).as_object();
    const std::string path(result.at("path").as_string());
    EXPECT_EQ(fs::path(path).parent_path(), folder_.path / "snapshots");
    // The reported size is that of the compressed file on disk, not of the JSON inside it.
    EXPECT_EQ(result.at("bytes").as_int64(), static_cast<std::int64_t>(fs::file_size(path)));
    std::ifstream in(path, std::ios::binary);
    const std::string packed((std::istreambuf_iterator<char>(in)), {});
    const auto seed = parse(platform::gzip::decompress(packed, 1 << 24)).as_object();
    EXPECT_EQ(names_of(seed.at("entity_types")), (std::vector<std::string>{"Books", "People"}));
    EXPECT_TRUE(seed.at("entity_types").at(1).at("rows").as_array().empty());
    // Index 1 is Dune, the older book, whose author is Ada. Her row is not in the file, yet the
    // reference stays a plain id because her type is.
    EXPECT_EQ(seed.at("entity_types").at(0).at("rows").at(1).at("author"), bj::value(w.ada.str().c_str()))
        << "a reference into a schema-only type keeps its id";
    // A relationship is exported only when both its types are. "lends" starts at Loans, which was
    // not selected, and so drops out.
    EXPECT_EQ(names_of(seed.at("relationships")), (std::vector<std::string>{"written by"}));
    EXPECT_EQ(names_of(seed.at("groups")), (std::vector<std::string>{"Library", "Staff"}));
    // Compared as text to fix the order of the members too. The unknown name "Nope" is echoed
    // without an error, and the count is 0 because the only references, Books to People, lead into
    // a selected type.
    EXPECT_EQ(bj::serialize(seed.at("selection")),
              R"({"entity_type_names":["Books","People","Nope"],"schema_only_names":["People"],)"
              R"("detached_reference_count":0})");
  }
  {
    // Loans alone: its reference into Books becomes a placeholder labelled by the id (no display field).
    auto answer = send("POST", "/api/snapshots/seed/export", R"({"entity_type_names":["Loans"]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::ifstream in(std::string(parse(answer.body).at("path").as_string()), std::ios::binary);
    const auto seed =
        parse(platform::gzip::decompress(std::string((std::istreambuf_iterator<char>(in)), {}), 1 << 24));
    // The placeholder keeps the id and the name of the type it pointed to, beside the label. Label
    // and target_id are equal here only because the book field has no display field.
    EXPECT_EQ(bj::serialize(seed.at("entity_types").at(0).at("rows").at(0).at("book")),
              R"({"_detached_ref":{"label":")" + w.dune.str() + R"(","target_id":")" + w.dune.str() +
                  R"(","target_type":"Books"}})");
    // One loan with one reference into a type left behind gives a count of 1.
    EXPECT_EQ(seed.at("selection").at("detached_reference_count"), 1);
    EXPECT_TRUE(seed.at("groups").as_array().empty());
    EXPECT_TRUE(seed.at("relationships").as_array().empty());
    // The only custom field types are used by Books, so without Books the member is missing
    // altogether.
    EXPECT_FALSE(seed.as_object().contains("custom_field_types"));
  }
  {
    // Books alone: People's rows label its placeholders; a removed author keeps the id as label.
    pool().exec("UPDATE custom_entity_types SET field_definitions = field_definitions WHERE false");
    auto answer = send("POST", "/api/snapshots/seed/export", R"({"entity_type_names":["Books"]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::ifstream in(std::string(parse(answer.body).at("path").as_string()), std::ios::binary);
    const auto seed =
        parse(platform::gzip::decompress(std::string((std::istreambuf_iterator<char>(in)), {}), 1 << 24));
    const auto& list = seed.at("entity_types").at(0).at("rows");
    // The labels are read from the stored People rows through the display field "name", although
    // People itself is not in the file.
    EXPECT_EQ(list.at(0).at("author").at("_detached_ref").at("label"), "Grace");
    EXPECT_EQ(list.at(1).at("author").at("_detached_ref").at("label"), "Ada");
    // Two books with one author each, both leading out of the selection, make 2.
    EXPECT_EQ(seed.at("selection").at("detached_reference_count"), 2);
    // Staff is used by People alone and leaves with it; Library stays for Books.
    EXPECT_EQ(names_of(seed.at("groups")), (std::vector<std::string>{"Library"}));
  }
  {
    // Only schema-only names: every type, People without rows, no selection member.
    auto answer = send("POST", "/api/snapshots/seed/export", R"({"schema_only_names":["People"]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::ifstream in(std::string(parse(answer.body).at("path").as_string()), std::ios::binary);
    const auto seed =
        parse(platform::gzip::decompress(std::string((std::istreambuf_iterator<char>(in)), {}), 1 << 24));
    EXPECT_EQ(names_of(seed.at("entity_types")), (std::vector<std::string>{"Books", "Loans", "People"}));
    EXPECT_TRUE(seed.at("entity_types").at(2).at("rows").as_array().empty());
    EXPECT_FALSE(seed.as_object().contains("selection"));
  }
}

// Checks the files with outside programs, so that a fault shared by the project's own compressor
// and decompressor cannot hide.
TEST_F(Seeds, ExportFilesAreGzipThatTheGzipProgramReadsAndNeverReplaceEachOther) {
  workspace();
  std::set<std::string> paths;
  // Three exports in quick succession are likely to fall within one second, where names built from
  // the time alone would collide.
  for (int i = 0; i < 3; ++i) {
    auto answer = send("POST", "/api/snapshots/seed/export", "{}");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto result = parse(answer.body).as_object();
    const std::string name(result.at("file_name").as_string());
    // With a start position of 0, rfind can match only at the beginning, so this is a test for a
    // prefix. The same idiom is used for the error messages further down.
    EXPECT_EQ(name.rfind("zarvo_seed_", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".json.gz")) << name;
    paths.insert(std::string(result.at("path").as_string()));
  }
  EXPECT_EQ(paths.size(), 3u) << "exports within one second keep their own files";
  // Counts everything in the folder, so a leftover temporary file would make it more than three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path / "snapshots"), fs::directory_iterator{}), 3)
      << "no temporary file stays";
  // Nothing is written between the exports and this request, so one GET answer serves as the
  // reference for all three files.
  const auto get = exported();
  for (const auto& path : paths) {
    platform::process::Options test;
    // The -t option makes gzip decode the file and check its stored checksum and length without
    // writing anything.
    test.argv = {"/usr/bin/gzip", "-t", path};
    EXPECT_EQ(platform::process::run(test).exit_code, 0) << path;
    platform::process::Options read;
    // The path is handed over as $0 of the shell script and not pasted into it, so special
    // characters in it need no escaping. The exit code is that of jq, the last command of the
    // pipe; gzip's own verdict was taken just before.
    read.argv = {"/bin/sh", "-c", "gzip -dc \"$0\" | jq -c .", path};
    const auto outcome = platform::process::run(read);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
    // Compares parsed documents, since jq writes the JSON anew and its text need not match the
    // server's byte for byte.
    EXPECT_TRUE(platform::json::equal(parse(outcome.output), get))
        << "the file holds the GET answer's document";
  }
}

TEST_F(Seeds, TheExportFolderComesFromTheSettingTrimmedOrTheSnapshotsFolder) {
  // Neither of the two levels exists yet, so the export can succeed only by creating both.
  const auto mine = folder_.path / "mine" / "deeper";
  // The path is saved with two spaces on each side; the export must land in the folder named
  // without them.
  ASSERT_EQ(
      send("PUT", "/api/settings/snapshots", R"({"seed_export_dir":"  )" + mine.string() + R"(  "})").status,
      200);
  auto answer = send("POST", "/api/snapshots/seed/export", "{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(fs::path(std::string(parse(answer.body).at("path").as_string())).parent_path(), mine);
  // A setting of nothing but spaces is empty after trimming and counts as not set, which brings
  // the snapshots folder back.
  ASSERT_EQ(send("PUT", "/api/settings/snapshots", R"({"seed_export_dir":"   "})").status, 200);
  answer = send("POST", "/api/snapshots/seed/export", "{}");
  EXPECT_EQ(fs::path(std::string(parse(answer.body).at("path").as_string())).parent_path(),
            folder_.path / "snapshots");
  // A plain file stands where a parent directory would be needed, so creating "sub" below it has
  // to fail.
  const auto blocked = folder_.path / "a-file";
  std::ofstream(blocked) << "x";
  // Saving the setting still succeeds: the folder is tried only when an export is made, and the
  // error appears there.
  ASSERT_EQ(
      send("PUT", "/api/settings/snapshots", R"({"seed_export_dir":")" + (blocked / "sub").string() + R"("})")
          .status,
      200);
  answer = send("POST", "/api/snapshots/seed/export", "{}");
  EXPECT_EQ(answer.status, 400);
  // Only the text up to the colon is fixed, as the reason after it depends on the system.
  EXPECT_EQ(
      message_of(answer).rfind("Cannot create export directory '" + (blocked / "sub").string() + "': ", 0),
      0u)
      << answer.body;
}

// Sends one exported document back through all three modes in turn. The steps build on each other,
// since each import meets the rows the previous one left.
TEST_F(Seeds, AReimportMergesEveryTypeAndTheModesCountAsTheySay) {
  const auto w = workspace();
  const auto seed_text = send("GET", "/api/snapshots/seed").body;
  auto result = imported(seed_text);
  EXPECT_EQ(result.at("entity_types_merged"), 3);
  EXPECT_EQ(result.at("entity_types_created"), 0);
  EXPECT_EQ(result.at("rows_created"), 0);
  // Two people, two books and one loan are 5 rows, each equal to a stored one and therefore
  // skipped.
  EXPECT_EQ(result.at("rows_skipped"), 5);
  EXPECT_EQ(result.at("relationships_created"), 0) << "the same relationships are there already";
  // The order of the warnings shows the order of the import: custom field types, groups, types,
  // relationships. The seed lists Books, Loans, People, but People is handled first because Books
  // refers to it, and Books before Loans for the same reason.
  EXPECT_EQ(
      bj::serialize(result.at("warnings")),
      R"(["Custom field type 'ISBN' already exists, skipping","Group 'Library' already exists, skipping",)"
      R"("Group 'Staff' already exists, skipping",)"
      R"("Entity type 'People' already exists with matching schema — 0 created, 0 updated, 2 skipped",)"
      R"("Entity type 'Books' already exists with matching schema — 0 created, 0 updated, 2 skipped",)"
      R"("Entity type 'Loans' already exists with matching schema — 0 created, 0 updated, 1 skipped",)"
      R"("Relationship 'lends' already exists, skipping","Relationship 'written by' already exists, skipping"])")
      << "types a reference names come first";
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1", {pg::uuid(user_)}),
            2);

  // In replace mode all 5 rows count as created, even those whose stored row is kept and written
  // over. The mode travels in the query of the upload route.
  auto replace = parse(upload({{"file", "seed.json", seed_text}}, "?mode=replace").body).as_object();
  EXPECT_EQ(replace.at("rows_created"), 5);
  EXPECT_EQ(replace.at("rows_skipped"), 0);
  EXPECT_EQ(rows_of(w.books).size(), 2u);
  // Replacing keeps the rows' ids, so the references between them hold.
  EXPECT_EQ(rows_of(w.loans).at(0).at("book"), bj::value(w.dune.str().c_str()));

  auto skip = parse(upload({{"file", "seed.json", seed_text}}, "?mode=skip_duplicates").body).as_object();
  EXPECT_EQ(skip.at("rows_created"), 0);
  EXPECT_EQ(skip.at("rows_skipped"), 5);

  // Merge by match key: a changed title with the same key updates the stored row.
  pool().exec("UPDATE custom_entity_types SET match_key_fields = ARRAY['isbn'] WHERE entity_type_id = $1",
              {pg::uuid(w.books)});
  // Only Dune has an isbn, so the loop changes one title. Its key stays 123, and the merge must
  // find the stored row by that key although the data differ.
  auto doc = parse(seed_text);
  for (auto& t : doc.at("entity_types").as_array())
    if (t.at("name") == "Books")
      for (auto& r : t.at("rows").as_array())
        if (r.as_object().contains("isbn")) r.as_object()["title"] = "Dune Messiah";
  auto merge = imported(bj::serialize(doc));
  // The 5 rows split into Dune updated, Emma created, and two people and one loan skipped. The
  // types without a match key still compare whole rows.
  EXPECT_EQ(merge.at("rows_updated"), 1);
  EXPECT_EQ(merge.at("rows_created"), 1) << "Emma has no isbn: created";
  EXPECT_EQ(merge.at("rows_skipped"), 3);
  // The set folds the two rows titled Emma into one entry. What it proves is that the old title
  // Dune is gone, that is, updated in place and not stored beside the new one.
  std::set<std::string> titles;
  for (const auto& r : rows_of(w.books)) titles.insert(std::string(r.at("title").as_string()));
  EXPECT_EQ(titles, (std::set<std::string>{"Dune Messiah", "Emma"}));
}

TEST_F(Seeds, RowsReferencingTheirOwnTypeArriveAfterTheRowsTheyName) {
  // The type is made with the name field alone, because a field that refers to its own type needs
  // an id that exists only after creation. The update below adds it.
  const auto tree = make_type("Tree", "[" + field("name") + "]");
  orch::UpdateEntityTypeRequest change;
  change.field_definitions =
      parse("[" + field("name") + "," +
            field("parent", R"(,"reference_entity_type_id":")" + tree.str() + "\"") + "]");
  types::update_entity_type(pool(), user_, tree, change);
  // A chain, each row naming the one made before it: the export lists the newest first.
  std::vector<Uuid> chain{make_row(tree, R"({"name":"n0"})")};
  for (int i = 1; i < 30; ++i)
    chain.push_back(make_row(
        tree, R"({"name":"n)" + std::to_string(i) + R"(","parent":")" + chain.back().str() + R"("})"));
  // The document is taken while the rows exist, then the type is deleted, so the import has to
  // build type and rows from nothing.
  const auto seed_text = send("GET", "/api/snapshots/seed").body;
  types::delete_entity_type(pool(), user_, tree);

  auto result = imported(seed_text);
  // The newest row n29 comes first in the seed and names n28, which comes after it. Inserting in
  // the order of the document would break each reference, so 30 rows without a warning show that
  // they were put in order.
  EXPECT_EQ(result.at("rows_created"), 30);
  EXPECT_EQ(bj::serialize(result.at("warnings")), "[]");
  const auto again = type_named("Tree");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, tree) << "the free source id is kept";
  // Looks in the PostgreSQL catalog for constraints of kind 'f', foreign keys, on the type's own
  // table. The key makes the database itself refuse a child inserted before its parent.
  EXPECT_EQ(count("SELECT count(*) FROM pg_constraint c JOIN custom_entity_types t ON c.conrelid = "
                  "t.table_name::regclass WHERE c.contype = 'f' AND t.entity_type_id = $1",
                  {pg::uuid(*again)}),
            1)
      << "the parent column has its foreign key, which the order of the inserts satisfies";
  // Two passes are needed: a row's parent may be listed after it, so all ids have to be mapped to
  // names before any parent is looked up.
  std::map<std::string, std::string> parent_name;
  std::map<std::string, std::string> name_of_id;
  for (auto& r : rows::list_entity_rows(pool(), user_, *again))
    name_of_id[r.row_id.str()] = std::string(r.data.at("name").as_string());
  for (auto& r : rows::list_entity_rows(pool(), user_, *again)) {
    const auto* parent = r.data.as_object().if_contains("parent");
    // The root n0 names no parent; the test accepts both a missing member and a null there.
    if (parent && parent->is_string())
      parent_name[std::string(r.data.at("name").as_string())] =
          name_of_id.at(std::string(parent->as_string()));
  }
  // 30 rows less the root leave 29 with a parent. The loop then checks each link, n1 to n0 up to
  // n29 to n28.
  ASSERT_EQ(parent_name.size(), 29u);
  for (int i = 1; i < 30; ++i) EXPECT_EQ(parent_name["n" + std::to_string(i)], "n" + std::to_string(i - 1));
}

TEST_F(Seeds, ReplaceUpdatesTheRowsItKeepsSoReferencesToThemHold) {
  const auto w = workspace();
  const auto seed_text = send("GET", "/api/snapshots/seed").body;
  // Made after the export: not in the seed, and referred to by a book.
  const Uuid extra = make_row(w.people, R"({"name":"Extra"})");
  // This reference is what makes the deletion of the extra person delicate: replacing People has
  // to clear it without removing the book.
  make_row(w.books, R"({"title":"Orphan","author":")" + extra.str() + R"("})");
  // Edited after the export: the replace writes the seed's values back.
  ASSERT_EQ(send("PATCH", "/api/orchestration/rows/" + w.ada.str(), R"({"data":{"name":"Ada L."}})").status,
            200);

  // The seed keeps the rows of People only; the other types get empty lists. The checks on Books
  // below show that an empty list in replace mode does not delete stored rows.
  auto doc = parse(seed_text);
  for (auto& t : doc.at("entity_types").as_array())
    if (t.at("name") != "People") t.as_object()["rows"] = bj::array();
  auto replaced =
      parse(upload({{"file", "seed.json", bj::serialize(doc)}}, "?mode=replace").body).as_object();
  // Ada and Grace count as created although their rows were kept and updated, as the history entry
  // for Ada confirms.
  EXPECT_EQ(replaced.at("rows_created"), 2);
  // Looks for the one message anywhere in the list, since other warnings about existing groups and
  // types stand beside it.
  bool warned = false;
  for (const auto& warning : replaced.at("warnings").as_array())
    warned |= warning ==
              "Entity type 'People': 1 stored rows not in the seed deleted, 1 references to them cleared";
  EXPECT_TRUE(warned) << replaced;

  std::map<std::string, std::string> author_of;
  for (const auto& r : rows_of(w.books)) {
    const auto* author = r.if_contains("author");
    // A cleared reference may be null or absent; both are read as an empty string.
    author_of[std::string(r.at("title").as_string())] =
        author && author->is_string() ? std::string(author->as_string()) : "";
  }
  EXPECT_EQ(author_of["Dune"], w.ada.str());
  EXPECT_EQ(author_of["Emma"], w.grace.str());
  EXPECT_EQ(author_of["Orphan"], "") << "the deleted row's reference is cleared";
  // Ada shows that the edited "Ada L." was overwritten with the seed's value, and the missing
  // Extra that rows outside the seed were deleted.
  std::set<std::string> names;
  for (const auto& r : rows_of(w.people)) names.insert(std::string(r.at("name").as_string()));
  EXPECT_EQ(names, (std::set<std::string>{"Ada", "Grace"}));
  // Each write is in the rows' history, as a seed's.
  EXPECT_EQ(
      count("SELECT count(*) FROM entity_row_change_history WHERE entity_row_id = $1 AND source = 'seed' "
            "AND change_type = 'update'",
            {pg::uuid(w.ada)}),
      1);
  // The entry of the deleted row outlives the row, so its removal stays traceable by id.
  EXPECT_EQ(
      count("SELECT count(*) FROM entity_row_change_history WHERE entity_row_id = $1 AND source = 'seed' "
            "AND change_type = 'delete'",
            {pg::uuid(extra)}),
      1);
}

// A type enrolled in the index queues each row's re-embedding with its batch, not in a
// savepoint of its own.
TEST_F(Seeds, ALargeMergeHoldsAHandfulOfTransactionLocksAndLogsEveryRow) {
  // Runs the same merge with and without enrolment, because queueing a job for each row is a
  // second place where a savepoint per row could creep in.
  for (const bool enrolled : {false, true}) {
    SCOPED_TRACE(enrolled ? "enrolled in the index" : "not enrolled");
    const auto type =
        make_type(enrolled ? "Indexed bulk" : "Bulk", "[" + field("code") + "," + field("text") + "]");
    // Rows are matched by code alone, so the stored rows with the text "old" count as the same
    // rows as the seed's with new text.
    pool().exec("UPDATE custom_entity_types SET match_key_fields = ARRAY['code'] WHERE entity_type_id = $1",
                {pg::uuid(type)});
    if (enrolled)
      pool().exec("INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1)", {pg::uuid(type)});
    // The codes c0 to c4 are also the first five of the seed, which makes exactly five updates
    // among the inserts.
    for (int i = 0; i < 5; ++i) make_row(type, R"({"code":"c)" + std::to_string(i) + R"(","text":"old"})");
    const int kRows = enrolled ? 20000 : 100000;
    std::vector<bj::value> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i)
      rows.push_back(bj::object{{"code", "c" + std::to_string(i)}, {"text", "seed " + std::to_string(i)}});
    // Taken after the five rows above are stored, so that jobs already queued do not count towards
    // the import.
    const auto jobs_before = count("SELECT count(*) FROM rag_ingestion_jobs", {});
    // A row written in a savepoint of its own carries that savepoint's transaction id: the
    // transaction ids on the index's jobs and on the history entries count the savepoints.
    const auto job_xids = [&] {
      // PostgreSQL keeps in xmin the id of the transaction that wrote a row version, and a
      // savepoint that writes has an id of its own. Counting the distinct values therefore counts
      // the writing transactions and savepoints.
      return count("SELECT count(DISTINCT xmin::text) FROM rag_ingestion_jobs", {});
    };
    const auto job_xids_before = job_xids();
    // Read after the match key was set, so that the definition handed to the import includes it.
    const auto stored = types::get_entity_type(pool(), type, user_);
    // The test opens the transaction itself instead of importing over HTTP: locks on transaction
    // ids are held until the end, so they can be counted only before the commit and on the same
    // connection.
    auto tx = pool().begin();
    seeds::RowIdMap placed;
    const auto counts =
        seeds::import_type_rows(pool(), tx, user_, stored, rows, {}, seeds::SeedImportMode::Merge, placed);
    // All but the five stored codes are new: 99995 rows of 100000, or 19995 of 20000 when
    // enrolled.
    EXPECT_EQ(counts.created, static_cast<std::uint64_t>(kRows - 5));
    EXPECT_EQ(counts.updated, 5u);
    // Read inside the import's transaction: its own transaction id and one per batch at most.
    const auto locks = tx.exec(
                             "SELECT count(*) FROM pg_locks WHERE locktype = 'transactionid' AND pid = "
                             "pg_backend_pid()")
                           .one()
                           .get<std::int64_t>(0);
    RecordProperty(enrolled ? "transactionid_locks_enrolled" : "transactionid_locks",
                   static_cast<int>(locks));
    // One savepoint for each batch of kRowWriteBatch rows is allowed, and 10 more for the
    // transaction itself, the division's remainder and small extras. The bound grows with the
    // batches and stays far below the number of rows.
    EXPECT_LE(locks, kRows / static_cast<std::int64_t>(rows::kRowWriteBatch) + 10)
        << "one per row would be " << kRows;
    // The counts that follow run on other connections of the pool, which see the import's rows
    // only once it is committed.
    tx.commit();
    const auto bound = kRows / static_cast<std::int64_t>(rows::kRowWriteBatch) + 10;
    EXPECT_LE(job_xids() - job_xids_before, bound) << "one per row would be " << kRows;
    // Needs no count from before, as the type is new in each round and the filter on the source
    // leaves out the five rows made by hand.
    EXPECT_LE(count("SELECT count(DISTINCT xmin::text) FROM entity_row_change_history WHERE entity_type_id = "
                    "$1 AND source = 'seed'",
                    {pg::uuid(type)}),
              bound)
        << "one per row would be " << kRows;
    // Batching must not cost history: each seed row, updated or created, has one entry.
    EXPECT_EQ(
        count("SELECT count(*) FROM entity_row_change_history WHERE entity_type_id = $1 AND source = 'seed'",
              {pg::uuid(type)}),
        kRows);
    // The five updated rows were changed in place, so the total is kRows and not kRows + 5.
    EXPECT_EQ(rows_of(type).size(), static_cast<std::size_t>(kRows));
    // Enrolled, the import adds one job for each seed row, updates included; not enrolled, it adds
    // none.
    EXPECT_EQ(count("SELECT count(*) FROM rag_ingestion_jobs", {}) - jobs_before, enrolled ? kRows : 0);
  }
}

// A seed row whose key a stored row holds twice over updates it twice, in turn: both history
// entries, each with the values it replaced, and the later values kept.
TEST_F(Seeds, AMergeOfOneKeyTwiceUpdatesTheRowInTurn) {
  // Runs against both ways of storing rows, a table of the type's own and the shared one, as the
  // order of updates has to hold in each.
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native table" : "shared table");
    const std::string fields = "[" + field("code") + "," + field("text") + "]";
    const auto type = native ? make_type("Twice", fields)
                             : zarvo_entity_test::create_shared_type(pool(), user_, fields, "Twice shared");
    pool().exec("UPDATE custom_entity_types SET match_key_fields = ARRAY['code'] WHERE entity_type_id = $1",
                {pg::uuid(type)});
    const auto row = make_row(type, R"({"code":"a","text":"first"})");
    // Both seed rows carry the key "a" and so meet the same stored row within one import. Writing
    // them as one set-based update would lose one of the two values.
    const std::vector<bj::value> rows{bj::object{{"code", "a"}, {"text", "second"}},
                                      bj::object{{"code", "a"}, {"text", "third"}}};
    const auto stored = types::get_entity_type(pool(), type, user_);
    auto tx = pool().begin();
    seeds::RowIdMap placed;
    const auto counts =
        seeds::import_type_rows(pool(), tx, user_, stored, rows, {}, seeds::SeedImportMode::Merge, placed);
    tx.commit();
    // Counts the updates made, not the rows touched: one stored row, updated twice.
    EXPECT_EQ(counts.updated, 2u);
    EXPECT_EQ(counts.created, 0u);
    const auto written = rows_of(type);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].at("text"), "third");
    // Entries of one transaction share their time: compared as (old, new) pairs.
    std::set<std::pair<std::string, std::string>> history;
    // Each entry keeps the old and new value of a changed field as JSON, from which the pair for
    // "text" is taken.
    for (const auto& r : pool().exec("SELECT changed_fields->'text'->>'old', changed_fields->'text'->>'new' "
                                     "FROM entity_row_change_history "
                                     "WHERE entity_row_id = $1 AND source = 'seed'",
                                     {pg::uuid(row)}))
      history.emplace(r.get<std::string>(0), r.get<std::string>(1));
    // The second entry must start from "second", the value the first one wrote. An old value of
    // "first" in both would mean that the second update did not see the first.
    EXPECT_EQ(history,
              (std::set<std::pair<std::string, std::string>>{{"first", "second"}, {"second", "third"}}));
  }
}

TEST_F(Seeds, ReplaceKeepsTheFormerRowsWhenTheCreationFails) {
  // The integer field is what makes the creation fail later: a text field would accept the bad
  // value.
  const auto type =
      make_type("Notes", "[" + field("text") + R"(,{"name":"n","field_type":"integer","required":false}])");
  make_row(type, R"({"text":"kept"})");
  // The definitions are copied from the stored type so that the schemas match. With any difference
  // the type would be skipped with a warning and its rows never tried.
  const std::string seed =
      R"({"version":2,"groups":[],"entity_types":[{"name":"Notes","field_definitions":)" +
      bj::serialize(types::get_entity_type(pool(), type, user_).field_definitions) +
      R"(,"rows":[{"text":"new"},{"text":"bad","n":"not a number"}]}],"relationships":[]})";
  auto answer = upload({{"file", "s.json", seed}}, "?mode=replace");
  EXPECT_EQ(answer.status, 400) << answer.body;
  // Rows are numbered from 0, so "Row 1" is the second one. The first is valid, which places the
  // failure after the replacement has begun.
  EXPECT_EQ(message_of(answer).rfind("Failed to merge rows into 'Notes': Bad request: Row 1: ", 0), 0u)
      << answer.body;
  // Neither the deletion of the old row nor the valid row "new" may survive: the replace happens
  // as a whole or not at all.
  const auto left = rows_of(type);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("text"), "kept");
}

TEST_F(Seeds, ABadRelationshipStopsTheImportAndNothingRemains) {
  // Everything in this seed is valid except the relationship type "sideways". Relationships come
  // after custom types, groups, types and rows, so all of those have been made by the time it
  // fails.
  const std::string seed =
      R"({"version":2,"custom_field_types":[{"name":"Code","base_type":"text","validation_rules":null,"display_config":null}],)"
      R"("groups":[{"name":"G"}],"entity_types":[{"name":"A","field_definitions":[)" +
      field("x") +
      R"(],"group_name":"G","rows":[{"x":"1"},{"x":"2"}]}],"relationships":[{"source_entity_type_name":"A",)"
      R"("target_entity_type_name":"A","relationship_type":"sideways","name":"r"}]})";
  // A type gets a table of its own, which the counts in schema_objects would not reveal. Comparing
  // the number of tables before and after covers it.
  const auto tables = [&] { return count("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"); };
  const auto before = tables();
  auto result = imported(seed, 400);
  EXPECT_EQ(result.at("message"), "relationship_type must be 'one_to_one', 'one_to_many', or 'many_to_many'");
  EXPECT_EQ(schema_objects(), 0);
  EXPECT_EQ(tables(), before) << "the type's table went with it";
}

TEST_F(Seeds, VersionsAndWarningsAsWritten) {
  // 0 and 3 are the nearest values on either side of the accepted 1 and 2.
  for (int v : {0, 3}) {
    auto r = imported(R"({"version":)" + std::to_string(v) +
                          R"(,"groups":[{"name":"G"}],"entity_types":[],"relationships":[]})",
                      400);
    EXPECT_EQ(std::string(r.at("message").as_string()),
              "Unsupported seed version: " + std::to_string(v) + ". Expected 1 or 2.");
  }
  // The refused documents named a group; that it was not made shows that the version is checked
  // before anything is written.
  EXPECT_EQ(schema_objects(), 0);
  make_type("Same", "[" + field("a") + "]");
  make_type("Other", "[" + field("a") + "]");
  // One document for many outcomes. Same matches the stored fields, Other has b where a is stored,
  // and New is unknown and holds two equal rows. Of the relationships, r1 lacks its source, r2 its
  // target, and r3 is complete. The custom type bears the name of a system one.
  auto r = imported(
      R"({"version":1,"groups":[],"entity_types":[{"name":"Same","field_definitions":[)" + field("a") +
      R"(],"rows":[]},{"name":"Other","field_definitions":[)" + field("b") +
      R"(],"rows":[{"b":"1"}]},)"
      R"({"name":"New","field_definitions":[)" +
      field("a") +
      R"(],"group_name":"Unknown","rows":[{"a":"1"},{"a":"1"}]}],)"
      R"("relationships":[{"source_entity_type_name":"Nope","target_entity_type_name":"Nada","relationship_type":"one_to_one","name":"r1"},)"
      R"({"source_entity_type_name":"New","target_entity_type_name":"Nada","relationship_type":"one_to_one","name":"r2"},)"
      R"({"source_entity_type_name":"Same","target_entity_type_name":"New","relationship_type":"one_to_one","name":"r3"}],)"
      R"("custom_field_types":[{"name":"IPv4 Address","base_type":"text","validation_rules":{},"display_config":{}}]})");
  // The unknown group of New brings no warning, and neither does r3, which is created. One line
  // uses x as its raw string delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      bj::serialize(r.at("warnings")),
      R"(["Custom field type 'IPv4 Address' already exists, skipping",)"
      R"("Entity type 'Same' already exists with matching schema — no rows in seed",)"
      R"x("Entity type 'Other' already exists with a different schema — skipped (1 rows not imported)",)x"
      R"("Relationship 'r1': source type 'Nope' not found, skipping",)"
      R"("Relationship 'r2': target type 'Nada' not found, skipping"])");
  // Only Same counts as merged. Other, with its different schema, is in neither count.
  EXPECT_EQ(r.at("entity_types_merged"), 1);
  EXPECT_EQ(r.at("entity_types_created"), 1);
  // New's second row equals its first and is skipped as a duplicate. The row of Other is reported
  // in its warning only; otherwise the skipped count would be 2.
  EXPECT_EQ(r.at("rows_created"), 1);
  EXPECT_EQ(r.at("rows_skipped"), 1);
  EXPECT_EQ(r.at("relationships_created"), 1);
  EXPECT_EQ(r.at("custom_field_types_created"), 0);
}

TEST_F(Seeds, TwoImportsOfOneUserTakeTurns) {
  const std::string seed =
      R"({"version":2,"groups":[{"name":"G"}],"entity_types":[{"name":"T","field_definitions":[)" +
      field("a") + R"(],"group_name":"G","rows":[{"a":"1"},{"a":"2"}]}],"relationships":[]})";
  // The launch policy is needed: without it the calls could be deferred until get() and run one
  // after the other, and nothing would compete.
  auto first = std::async(std::launch::async, [&] { return send("POST", "/api/snapshots/seed", seed); });
  auto second = std::async(std::launch::async, [&] { return send("POST", "/api/snapshots/seed", seed); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(b.status, 201) << b.body;
  const auto ra = parse(a.body);
  const auto rb = parse(b.body);
  // Either request may win, so the tests look at sums. The first to run creates the type and its 2
  // rows, the second finds both rows there and skips them; 2 created and 2 skipped hold in either
  // order.
  EXPECT_EQ(ra.at("entity_types_created").as_int64() + rb.at("entity_types_created").as_int64(), 1);
  EXPECT_EQ(ra.at("rows_created").as_int64() + rb.at("rows_created").as_int64(), 2);
  EXPECT_EQ(ra.at("rows_skipped").as_int64() + rb.at("rows_skipped").as_int64(), 2);
  // The group is named in both seeds and must exist once, which two imports working at the same
  // time could get wrong.
  EXPECT_EQ(count("SELECT count(*) FROM entity_groups WHERE user_id = $1", {pg::uuid(user_)}), 1);
}

TEST_F(Seeds, UploadsAreReadByTheirBytes) {
  const std::string seed = R"({"version":2,"groups":[],"entity_types":[{"name":"T","field_definitions":[)" +
                           field("a") + R"(],"rows":[{"a":"1"}]}],"relationships":[]})";
  fs::create_directories(folder_.path / "gz");
  const auto plain_file = folder_.path / "gz" / "seed.json";
  // The stream is a temporary and is closed at the end of this statement, so the whole text is on
  // disk before gzip reads it.
  std::ofstream(plain_file) << seed;
  platform::process::Options gz;
  // With -k gzip keeps the input and writes seed.json.gz beside it, which is read back below as a
  // file made by another program.
  gz.argv = {"/usr/bin/gzip", "-9", "-k", plain_file.string()};
  ASSERT_EQ(platform::process::run(gz).exit_code, 0);
  std::ifstream in(plain_file.string() + ".gz", std::ios::binary);
  const std::string by_gzip((std::istreambuf_iterator<char>(in)), {});
  // One byte past 1 GiB of spaces, in about a megabyte.
  const std::string bomb = repeated_gzip(std::string(std::size_t{1} << 20, ' '), 1024, " ");
  // Confirms that the upload itself is of some size while remaining about a thousand times smaller
  // than what it inflates to.
  EXPECT_GT(bomb.size(), 1000000u);
  // Tries the helper on a small case, so that a refusal of the large one cannot be blamed on a
  // malformed stream.
  EXPECT_EQ(platform::gzip::decompress(repeated_gzip("ab", 3, "c"), 100), "abababc");

  // One upload and its expected answer. An empty message_start means that only the status is
  // checked.
  struct Case {
    std::vector<FormPart> parts;
    std::string query;
    int status;
    std::string message_start;
  };
  // The cases run in order against one database: the first creates type T and the later successes
  // meet it. Compressed data under a .json name and plain text under .json.gz both work, so the
  // name does not decide. Of two parts named "file" the first counts, the match is case-sensitive,
  // and a part without a filename is reported as upload.json.
  const std::vector<Case> cases = {
      {{{"file", "seed.json", platform::gzip::compress(seed)}}, "", 201, ""},
      {{{"file", "seed.json.gz", seed}}, "?mode=skip_duplicates", 201, ""},
      {{{"file", "seed.json.gz", by_gzip}}, "?mode=replace", 201, ""},
      {{{"note", std::nullopt, "x"}, {"file", std::nullopt, ""}},
       "",
       400,
       "Failed to parse seed file 'upload.json': "},
      {{{"file", std::nullopt, "{"}, {"file", "second.json", seed}},
       "",
       400,
       "Failed to parse seed file 'upload.json': "},
      {{{"file", "ok.json", seed}, {"file", "second.json", "{"}}, "", 201, ""},
      {{{"File", "x.json", seed}}, "", 400, "Missing 'file' field in upload"},
      {{{"file", "big.gz", bomb}}, "", 400, "gzip decode failed: inflated seed exceeds 1 GiB"},
      {{{"file", "v3.json", R"({"version":3,"groups":[],"entity_types":[],"relationships":[]})"}},
       "",
       400,
       "Unsupported seed version: 3. Expected 1 or 2."},
  };
  for (const auto& c : cases) {
    const auto answer = upload(c.parts, c.query);
    EXPECT_EQ(answer.status, c.status) << c.parts[0].name << c.query << ": " << answer.body;
    if (!c.message_start.empty()) EXPECT_EQ(message_of(answer).rfind(c.message_start, 0), 0u) << answer.body;
  }
  // Four uploads with a row succeeded, yet one row is stored: the modes either skipped the equal
  // row or replaced it.
  const auto t = type_named("T");
  ASSERT_TRUE(t);
  EXPECT_EQ(rows_of(*t).size(), 1u) << "replace left the seed's one row";
  // An unknown mode is refused while the query is being read. That answer is checked by its raw
  // body, which begins with the message itself.
  auto overwrite = upload({{"file", "s.json", seed}}, "?mode=overwrite");
  EXPECT_EQ(overwrite.status, 400);
  EXPECT_EQ(overwrite.body.rfind("Failed to deserialize query string", 0), 0u) << overwrite.body;
}

}  // namespace
