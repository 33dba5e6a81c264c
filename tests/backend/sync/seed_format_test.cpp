// The seed document's reader and writer, the pure helpers of matching and reference rewriting,
// and the reading of an uploaded seed file (gzip by its magic bytes, the inflation cap).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/gzip.hpp"
#include "platform/json.hpp"
#include "services/sync/seed_service.hpp"

namespace {

namespace bj = boost::json;
namespace seeds = zarvo_backend::services::seed_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// The reader's message for `text`, or "" when it reads.
std::string read_error(const std::string& text) {
  // Catches the common base of the standard exceptions, so the cases depend on the message and not
  // on which error class the reader throws.
  try {
    seeds::read_seed_text(text);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A seed with nothing in it but well formed; later tests use it wherever the content does not
// matter.
constexpr const char* kFour = R"({"version":2,"groups":[],"entity_types":[],"relationships":[]})";

TEST(SeedReader, ReadsAndRefusesAsTheFormatSays) {
  struct Case {
    std::string text;
    std::string error_part;  // "" when the text reads
  };
  // Members the format does not know are skipped at the top, in a group and in a relationship. The
  // version must be a whole number that is not negative, but 0 and 3 read as well as 2: the reader
  // does not judge it. A record may also be written as an array in member order. A group then
  // needs its three elements even where they are null, while the top-level array reads with the
  // first four of its six.
  const std::vector<Case> cases = {
      {kFour, ""},
      {R"({"version":2,"groups":[],"entity_types":[],"relationships":[],"selection":null})", ""},
      {R"({"version":2,"extra":{"a":1},"groups":[{"name":"G","colour":"red"}],"entity_types":[],)"
       R"("relationships":[{"source_entity_type_name":"A","target_entity_type_name":"B",)"
       R"("relationship_type":"one_to_many","name":"r","weight":3}]})",
       ""},
      {R"({"version":0,"groups":[],"entity_types":[],"relationships":[]})", ""},
      {R"({"version":3,"groups":[],"entity_types":[],"relationships":[]})", ""},
      {R"({"version":-1,"groups":[],"entity_types":[],"relationships":[]})", "invalid value: integer `-1`"},
      {R"({"version":2.5,"groups":[],"entity_types":[],"relationships":[]})",
       "invalid type: floating point `2.5`"},
      {R"({"version":2,"groups":[],"groups":[],"entity_types":[],"relationships":[]})",
       "duplicate field `groups`"},
      {R"({"version":2,"groups":[["G",null,null]],"entity_types":[],"relationships":[]})", ""},
      {R"({"version":2,"groups":[["G"]],"entity_types":[],"relationships":[]})",
       "invalid length 1, expected struct SeedGroup with 3 elements"},
      {R"({"version":2,"groups":[],"entity_types":[["T",null,[],null]],"relationships":[]})",
       "expected struct SeedEntityType with 5 elements"},
      {R"({"version":2,"groups":[],"entity_types":[{"name":"T","field_definitions":[]}],"relationships":[]})",
       "missing field `rows`"},
      {R"({"version":2,"groups":7,"entity_types":[],"relationships":[]})", "invalid type: integer `7`"},
      {R"([2,[],[],[]])", ""},
      {R"([2,[]])", "expected struct SeedExport with 6 elements"},
      {R"({"groups":[],"entity_types":[],"relationships":[]})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    const auto error = read_error(c.text);
    if (c.error_part.empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      // A part of the message is enough, as the column after it depends on the text of the case.
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
      EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
    }
  }
}

TEST(SeedReader, OptionalMembersReadAsNone) {
  auto seed = seeds::read_seed_text(kFour);
  // The version is handed on as read, not replaced by the one the writer uses.
  EXPECT_EQ(seed.version, 2u);
  EXPECT_FALSE(seed.custom_field_types);
  EXPECT_FALSE(seed.selection);
  // The group is in array form, where the nulls hold the places of description and icon and read
  // as none.
  seed = seeds::read_seed_text(
      R"({"version":1,"groups":[["G",null,null]],"entity_types":[],"relationships":[]})");
  ASSERT_EQ(seed.groups.size(), 1u);
  EXPECT_EQ(seed.groups[0].name, "G");
  EXPECT_FALSE(seed.groups[0].description);
  EXPECT_FALSE(seed.groups[0].icon);
}

TEST(SeedReader, TheWriterKeepsMemberOrderAndLeavesOutWhatIsNone) {
  // The version is not set here; a fresh export carries 2, as the expected text shows.
  seeds::SeedExport seed;
  seed.groups.push_back({"G", std::nullopt, std::string("star")});
  seeds::SeedEntityType t;
  t.name = "T";
  t.field_definitions = bj::array{};
  // The keys go in as b, a and come out as a, b: row members are written in sorted order, while
  // the members of the records keep a fixed one.
  t.rows.push_back(bj::object{{"b", 1}, {"a", 2}});
  seed.entity_types.push_back(t);
  // Two kinds of none: description, icon and group name are written as null, whereas `source_id`,
  // `row_ids`, `selection` and `custom_field_types` are left out altogether.
  EXPECT_EQ(platform::json::to_string(seed),
            R"({"version":2,"groups":[{"name":"G","description":null,"icon":"star"}],)"
            R"("entity_types":[{"name":"T","description":null,"field_definitions":[],"group_name":null,)"
            R"("rows":[{"a":2,"b":1}]}],"relationships":[]})");
  const Uuid id = Uuid::v4();
  // Once they have a value the optional members are written, and they must survive a round trip
  // through the reader.
  seed.entity_types[0].source_id = id;
  seed.entity_types[0].row_ids = std::vector<Uuid>{id};
  const auto again = seeds::read_seed_text(platform::json::to_string(seed));
  ASSERT_EQ(again.entity_types.size(), 1u);
  EXPECT_EQ(again.entity_types[0].source_id, id);
  EXPECT_EQ(again.entity_types[0].row_ids, std::vector<Uuid>{id});
}

TEST(SeedReader, ModesAreCaseSensitiveTags) {
  EXPECT_EQ(platform::json::parse<seeds::SeedImportQuery>(R"({"mode":"skip_duplicates"})").mode,
            seeds::SeedImportMode::SkipDuplicates);
  // No mode at all means merge, so a change of this default changes what a plain import does.
  EXPECT_EQ(platform::json::parse<seeds::SeedImportQuery>("{}").mode, seeds::SeedImportMode::Merge);
  try {
    platform::json::parse<seeds::SeedImportQuery>(R"({"mode":"Replace"})");
    // Reached only if the parse returns, which would mean that `Replace` was accepted for
    // `replace`.
    FAIL() << "Replace read";
  } catch (const platform::json::ReadError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "unknown variant `Replace`, expected one of `merge`, `skip_duplicates`, `replace`"),
              std::string::npos)
        << e.what();
  }
}

bj::value json(const char* text) {
  return platform::json::parse_value(text);
}

// Field definitions as a type stores them: every one with "required" and a kind.
std::vector<seeds::FieldDefinition> fields(const char* text) {
  auto list = json(text);
  // Fills in what a case left out, so the tables can stay short; members a case does give are
  // kept.
  for (auto& f : list.as_array()) {
    auto& o = f.as_object();
    if (!o.contains("required")) o["required"] = false;
    if (!o.contains("field_type")) o["field_type"] = "text";
  }
  const auto out = seeds::parse_field_defs(list);
  // A definition lost in parsing would quietly weaken the tests built on it, so the counts must
  // agree.
  EXPECT_EQ(out.size(), list.as_array().size()) << text;
  return out;
}

TEST(SeedMatching, FingerprintsFollowTheComparableText) {
  // `created_at` is marked as a default column and therefore takes no part in the fingerprint; the
  // first case below differs in it alone.
  const auto title_year =
      fields(R"([{"name":"title","field_type":"text"},{"name":"year","field_type":"number"},)"
             R"({"name":"created_at","field_type":"datetime","default_column":true}])");
  // The same two fields in the other order, without the default column.
  const auto year_title =
      fields(R"([{"name":"year","field_type":"number"},{"name":"title","field_type":"text"}])");
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Values are compared as trimmed text. The number 1999 equals the text 1999, but 1 and 1.0
  // differ because they are written differently. A missing value, a null and a blank one count as
  // the same, and members with no definition are ignored.
  const std::vector<Case> cases = {
      {R"({"title":"Dune","year":1999,"created_at":"x"})", R"({"title":"Dune","year":1999,"created_at":"y"})",
       true},
      {R"({"title":"Dune","year":1999,"other":1})", R"({"title":"Dune","year":1999})", true},
      {R"({"title":"Dune"})", R"({"title":"Dune","year":null})", true},
      {R"({"title":"Dune","year":"  "})", R"({"title":"Dune"})", true},
      {R"({"title":" Dune ","year":1999})", R"({"title":"Dune","year":1999})", true},
      {R"({"title":"Dune","year":"1999"})", R"({"title":"Dune","year":1999})", true},
      {R"({"title":"Dune","year":1})", R"({"title":"Dune","year":1.0})", false},
      {R"({"year":1999,"title":"Dune"})", R"({"title":"Dune","year":1999})", true},
      {R"({"title":"Dune","year":1999})", R"({"title":"Emma","year":1999})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seeds::row_fingerprint(json(c.a), title_year) == seeds::row_fingerprint(json(c.b), title_year),
              c.same)
        << c.a << " vs " << c.b;
  // The order of the definitions must not matter, or the same row would look new after its type's
  // fields were rearranged.
  EXPECT_EQ(seeds::row_fingerprint(json(R"({"title":"Dune","year":1999})"), title_year),
            seeds::row_fingerprint(json(R"({"title":"Dune","year":1999})"), year_title));
  EXPECT_EQ(seeds::row_fingerprint(json(R"({"title":" Dune ","year":1999})"), title_year),
            R"([["title","Dune"],["year","1999"]])");
  // A missing value is put in as a NUL character, which keeps its place in the list and cannot be
  // confused with ordinary text.
  EXPECT_EQ(seeds::row_fingerprint(json(R"({"title":"Dune"})"), title_year),
            R"([["title","Dune"],["year","\u0000"]])");
  // With no fields left to compare the fingerprint is the same for any row. Default columns alone
  // come to the same thing.
  EXPECT_EQ(seeds::row_fingerprint(json(R"({"a":1})"), {}), "[]");
  EXPECT_EQ(seeds::row_fingerprint(json(R"({"a":1})"),
                                   fields(R"([{"name":"uid","field_type":"text","default_column":true}])")),
            "[]");
  // A row that is not an object is treated as one with no values; it does not throw.
  EXPECT_EQ(seeds::row_fingerprint(json("[1,2]"), title_year), R"([["title","\u0000"],["year","\u0000"]])");
}

// The values come in the order of the key names, not of the row, so both sides of a match must use
// the same key list. Numbers become text: version 3 gives `3`. One blank, missing or null value
// voids the whole key, since half a key could match the wrong row.
TEST(SeedMatching, MatchKeysNeedEveryValueInKeyOrder) {
  const auto row = json(R"({"code":"A7","version":3,"note":" "})");
  EXPECT_EQ(seeds::match_key_values(row, {"code", "version"}), (std::vector<std::string>{"A7", "3"}));
  EXPECT_EQ(seeds::match_key_values(row, {"version", "code"}), (std::vector<std::string>{"3", "A7"}));
  EXPECT_FALSE(seeds::match_key_values(row, {"code", "note"}));
  EXPECT_FALSE(seeds::match_key_values(row, {"code", "missing"}));
  EXPECT_FALSE(seeds::match_key_values(json(R"({"code":null})"), {"code"}));
}

TEST(SeedMatching, FieldDefinitionsCompareTheirSchemaMembersOnly) {
  struct Case {
    const char* existing;
    const char* incoming;
    bool match;
  };
  // The order of the fields does not count, but that of a select's options does. Instruction and
  // the display members are ignored. `required` set to false is not the same as no `required`, and
  // 1 is not 1.0. Two values that are not arrays match, both being taken as having no fields.
  const std::vector<Case> cases = {
      {R"([{"name":"a","field_type":"text"},{"name":"b","field_type":"number"}])",
       R"([{"name":"b","field_type":"number"},{"name":"a","field_type":"text"}])", true},
      {R"([{"name":"a","field_type":"text","instruction":"x","display_format":"y","reference_display_field":"z"}])",
       R"([{"name":"a","field_type":"text"}])", true},
      {R"([{"name":"a","field_type":"text","required":false}])", R"([{"name":"a","field_type":"text"}])",
       false},
      {R"([{"name":"a","field_type":"select","options":["x","y"]}])",
       R"([{"name":"a","field_type":"select","options":["y","x"]}])", false},
      {R"([{"name":"a","validation":{"min":1}}])", R"([{"name":"a","validation":{"min":1.0}}])", false},
      {R"([{"name":"a","validation":{"min":1,"max":2}}])", R"([{"name":"a","validation":{"max":2,"min":1}}])",
       true},
      {R"([{"name":"a","reference_entity_type_id":"7a0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11"}])",
       R"([{"name":"a","reference_entity_type_id":"8b0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11"}])", false},
      {R"({"not":"an array"})", "7", true},
      {"[]", R"([{"name":"a"}])", false},
  };
  // Uses the raw JSON and not `fields`, which would fill in `required` and hide the difference one
  // of the cases is about.
  for (const auto& c : cases)
    EXPECT_EQ(seeds::field_definitions_match(json(c.existing), json(c.incoming)), c.match)
        << c.existing << " vs " << c.incoming;
}

TEST(SeedMatching, DetachedReferencesAreCleanedOnlyInReferenceFields) {
  // `author` points to another type and `note` does not, so the same marker must be treated
  // differently in the two.
  const auto defs = fields(R"([{"name":"author","field_type":"text","reference_entity_type_id":)"
                           R"("7a0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11"},{"name":"note","field_type":"text"}])");
  // The marker in `author` becomes null whatever it holds, here a null. In `note` it is ordinary
  // data and stays, as does `other`, which has no definition.
  const auto cleaned = seeds::clean_reference_values(
      json(R"({"author":{"_detached_ref":null},"note":{"_detached_ref":{}},"other":1})"), defs);
  EXPECT_TRUE(
      platform::json::equal(cleaned, json(R"({"author":null,"note":{"_detached_ref":{}},"other":1})")))
      << bj::serialize(cleaned);
  // Something other than an object is given back as it was.
  EXPECT_TRUE(platform::json::equal(seeds::clean_reference_values(json("[1]"), defs), json("[1]")));
}

TEST(SeedMatching, ReferencesToRowsLeftOutBecomeDetached) {
  // Fixed ids that differ in their first digits, so a mix-up of type and row shows in a failing
  // case.
  const Uuid people = *Uuid::parse("7a0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11");
  const Uuid books = *Uuid::parse("8b0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11");
  const Uuid ada = *Uuid::parse("9c0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11");
  const std::unordered_map<Uuid, std::string> names{{people, "People"}, {books, "Books"}};
  // Rows are found by type id and row id together. It holds the one row for Ada, with a text and a
  // number to serve as labels.
  seeds::RowIndex index;
  index[{people, ada}] = json(R"({"name":"Ada","age":36})");
  const std::string ada_text = ada.str();
  const std::string ada_upper = [&] {
    std::string s = ada_text;
    // The cast to unsigned char is needed because `toupper` is undefined for negative values.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  const std::string ada_braced = "{" + ada_text + "}";
  // Builds the definition of one reference field to People. A null `display` leaves the display
  // member out, which is not the same as naming a field the row lacks.
  const auto ref = [&](const char* display) {
    std::string f =
        R"([{"name":"who","field_type":"text","reference_entity_type_id":")" + people.str() + "\"";
    if (display) f += std::string(R"(,"reference_display_field":")") + display + "\"";
    return fields((f + "}]").c_str());
  };
  struct Case {
    std::string value;    // the JSON of the field's value
    const char* display;  // the field's display field
    // Names of the types that travel with the export. A reference is detached when its target type
    // is not among them.
    std::unordered_set<std::string> carried;
    std::string label;  // "" when the value stays
  };
  // Upper-case and braced ids still find the row and give the label Ada. The label falls back to
  // the id when the display value is a number, when there is no display field and when the row is
  // not in the index. Values stay when People is carried, when the text is no UUID, in an array,
  // and where already detached. An empty carried set detaches too.
  const std::vector<Case> cases = {
      {"\"" + ada_text + "\"", "name", {"Books"}, "Ada"},
      {"\"" + ada_upper + "\"", "name", {"Books"}, "Ada"},
      {"\"" + ada_braced + "\"", "name", {"Books"}, "Ada"},
      {"\"" + ada_text + "\"", "age", {"Books"}, ada_text},
      {"\"" + ada_text + "\"", nullptr, {"Books"}, ada_text},
      {"\"" + Uuid::v4().str() + "\"", "name", {"Books"}, "*"},
      {"\"" + ada_text + "\"", "name", {"Books", "People"}, ""},
      {"\"not-a-uuid\"", "name", {"Books"}, ""},
      {"[\"" + ada_text + "\"]", "name", {"Books"}, ""},
      {R"({"_detached_ref":{"label":"x"}})", "name", {"Books"}, ""},
      {"\"" + ada_text + "\"", "name", {}, "Ada"},
  };
  for (const auto& c : cases) {
    bj::value data = json(("{\"who\":" + c.value + "}").c_str());
    // A copy, because the rewrite changes `data` in place and a value that should stay is compared
    // with it afterwards.
    const bj::value before = data;
    const auto n = seeds::rewrite_excluded_refs_to_detached(data, ref(c.display), names, c.carried, index);
    if (c.label.empty()) {
      EXPECT_EQ(n, 0u) << c.value;
      EXPECT_TRUE(platform::json::equal(data, before)) << c.value << " -> " << bj::serialize(data);
      continue;
    }
    EXPECT_EQ(n, 1u) << c.value;
    const auto& detached = data.at("who").at("_detached_ref");
    EXPECT_EQ(detached.at("target_type"), "People");
    // The target id keeps the capitals or braces it came with; only the lookup uses the parsed
    // form.
    EXPECT_EQ(detached.at("target_id"), json(c.value.c_str())) << "kept as written";
    if (c.label == "*")
      EXPECT_EQ(detached.at("label"), detached.at("target_id"));
    else
      EXPECT_EQ(detached.at("label"), bj::value(c.label.c_str())) << c.value;
  }
  // A reference to a type the map lacks stays; so does everything when the map is empty.
  bj::value data = json(("{\"who\":\"" + ada_text + "\"}").c_str());
  // People is missing from the map, so there is no name to give as target type. `data` is
  // unchanged by this call and can serve for the next one.
  EXPECT_EQ(seeds::rewrite_excluded_refs_to_detached(data, ref("name"), {{books, "Books"}}, {"Books"}, index),
            0u);
  EXPECT_EQ(seeds::rewrite_excluded_refs_to_detached(data, ref("name"), {}, {}, index), 0u);
  // An array has no fields to rewrite, so the count is 0.
  bj::value not_object = json("[1]");
  EXPECT_EQ(seeds::rewrite_excluded_refs_to_detached(not_object, ref("name"), names, {}, index), 0u);
}

TEST(SeedMatching, UuidTextsInTheirStandardForms) {
  const std::string id = "7a0c8f36-3f47-4c8e-9a52-0c4b6c1f4b11";
  // Hyphenated in either case, in braces, with the URN prefix, and as 32 bare digits: all of them
  // must give the same id.
  for (const std::string& text : {id, std::string("7A0C8F36-3F47-4C8E-9A52-0C4B6C1F4B11"), "{" + id + "}",
                                 "urn:uuid:" + id, std::string("7a0c8f363f474c8e9a520c4b6c1f4b11")})
    EXPECT_EQ(seeds::parse_uuid_text(text), Uuid::parse(id)) << text;
  // Refused are an empty text, one digit too few, a brace left open, an underscore in a hyphen's
  // place, and a letter that is no hex digit.
  for (const std::string& text :
       {std::string(""), id.substr(1), "{" + id, std::string("7a0c8f36-3f47-4c8e-9a52_0c4b6c1f4b11"),
        std::string("7a0c8f363f474c8e9a520c4b6c1f4b1g")})
    EXPECT_FALSE(seeds::parse_uuid_text(text)) << text;
}

// Gives the message of a refused upload, or an empty string when it reads. Another kind of
// exception is not caught and fails the test, and a refusal must be a bad request, so a broken
// file is put down to the caller.
std::string upload_error(const std::string& content, const std::string& name,
                         std::size_t limit = seeds::kInflatedSeedLimit) {
  try {
    seeds::read_seed_file(content, name, limit);
    return "";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    return e.text();
  }
}

TEST(SeedFile, OnlyTheMagicBytesDecideAndTheInflationIsCapped) {
  const std::string plain = kFour;
  // Compressed data under a name without .gz, then plain text under a name with it: both read, as
  // the name serves the messages and not the decision.
  EXPECT_EQ(upload_error(platform::gzip::compress(plain), "seed.json"), "");
  EXPECT_EQ(upload_error(plain, "seed.json.gz"), "");
  EXPECT_EQ(upload_error(platform::gzip::compress(plain, 9), "x"), "");
  EXPECT_EQ(upload_error("", "upload.json").rfind("Failed to parse seed file 'upload.json': ", 0), 0u);
  // The first of the two magic bytes alone is not gzip, so it goes to the JSON reader like the
  // empty file before it, and the message names the file.
  EXPECT_EQ(upload_error("\x1f", "one.json").rfind("Failed to parse seed file 'one.json': ", 0), 0u);
  // A gzip header is at least 10 bytes, so 12 leave the magic in place and break off the data.
  // That must be a gzip error, not a parse error.
  const auto truncated = platform::gzip::compress(plain).substr(0, 12);
  EXPECT_EQ(upload_error(truncated, "t.gz").rfind("gzip decode failed: ", 0), 0u);
  // A mebibyte of spaces before the seed packs very small. JSON allows the leading white space, so
  // the same bytes read once the limit lets them through.
  const auto bomb = platform::gzip::compress(std::string(1 << 20, ' ') + plain, 9);
  EXPECT_EQ(upload_error(bomb, "b.gz", 1 << 19), "gzip decode failed: inflated seed exceeds 524288 bytes");
  // The limit is exactly the inflated size, which is still allowed; refusal starts one byte above
  // it.
  EXPECT_EQ(upload_error(bomb, "b.gz", (1 << 20) + plain.size()), "");
}

TEST(SeedFile, InflationStopsAtTheCapWithoutHoldingMore) {
  const std::string big(3 << 20, 'a');
  const auto packed = platform::gzip::compress(big, 9);
  // Three mebibytes pack into less than 16 KiB, so the packed size says little about what comes
  // out and the cap has to count inflated bytes.
  EXPECT_LT(packed.size(), 16u * 1024);
  // A cap equal to the size gives the data back whole.
  EXPECT_EQ(platform::gzip::decompress(packed, big.size()), big);
  try {
    // One byte less is refused with an exception rather than answered with cut-off data.
    platform::gzip::decompress(packed, big.size() - 1);
    FAIL() << "no refusal";
  } catch (const platform::gzip::Error& e) {
    // The message gives the cap, 3145727 here, and not the real size. The seed reader words its
    // own message for the same case, with `seed` for `data`.
    EXPECT_EQ(std::string(e.what()), "inflated data exceeds " + std::to_string(big.size() - 1) + " bytes");
  }
}

}  // namespace
