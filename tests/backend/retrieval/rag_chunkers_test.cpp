// The chunkers of the retrieval index: where the splitter closes a chunk and what it carries
// into the next, how Markdown headings become sections, and what an entity row gives.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "models/entities/orchestration_fields.hpp"
#include "platform/crypto.hpp"
#include "services/retrieval/chunking/rag_chunker_common.hpp"
#include "services/retrieval/chunking/rag_chunker_entity.hpp"
#include "services/retrieval/chunking/rag_chunker_markdown.hpp"
#include "services/retrieval/chunking/rag_chunker_plaintext.hpp"
#include "support/test_json.hpp"

namespace {

namespace common = zarvo_backend::services::rag_chunker_common;
namespace md = zarvo_backend::services::rag_chunker_markdown;
namespace plain = zarvo_backend::services::rag_chunker_plaintext;
namespace entity = zarvo_backend::services::rag_chunker_entity;
using platform::Uuid;
using zarvo_backend::models::orchestration::FieldDefinition;
using zarvo_backend::models::orchestration::FieldType;

// A paragraph of `estimate` tokens: 4 bytes each, a letter to tell paragraphs apart.
std::string para(char letter, int estimate) {
  // One unbroken run of a single letter holds no blank line, so the splitter takes it as one
  // paragraph, and a multiple of 4 bytes makes the estimate exact: para('a', 100) is 400 bytes and
  // 100 tokens.
  return std::string(static_cast<std::size_t>(estimate) * 4, letter);
}
// A blank line stands between the parts but not before the first or after the last. The expected
// chunks are built with it as well, so paragraphs must come back out of the splitter with the same
// separator.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

TEST(RagChunkers, TheEstimateIsBytesOverFourRoundedUp) {
  EXPECT_EQ(common::estimate_tokens(""), 0);
  EXPECT_EQ(common::estimate_tokens("a"), 1);
  EXPECT_EQ(common::estimate_tokens("abcd"), 1);
  EXPECT_EQ(common::estimate_tokens("abcde"), 2);
  // 961 / 4 is 240.25, which rounds up to 241. One byte less gives 240, the largest text the split
  // cases below show kept whole.
  EXPECT_EQ(common::estimate_tokens(std::string(961, 'x')), 241);
  EXPECT_EQ(common::estimate_tokens("\u00e9"), 1);  // two bytes
}

// The cases fix both halves of the split: when a chunk closes, and which trailing paragraphs are
// repeated at the head of the next one. The prefix counts toward the budget and is put before
// every chunk.
TEST(RagChunkers, TheSplitterClosesBeforeTheBudgetAndCarriesTheLastParagraphs) {
  const std::string p10 = para('p', 10);  // a prefix estimated at 10
  const std::string a = para('a', 100), b = para('b', 100), c = para('c', 100);
  // 4,000 bytes are 1,000 tokens, far over what a chunk normally holds. Without a blank line
  // inside there is no place to cut, so the paragraph has to stay whole.
  const std::string long_para = std::string(4000, 'L');
  struct Case {
    const char* what;
    std::string prefix, text;
    std::vector<std::string> chunks;
  };
  // With the prefix of 10, two paragraphs of 100 make 210 and a third would make 310, so the chunk
  // closes after the second. The carried part may push the next chunk over the limit: 10 + 200 +
  // 100 is 310 and is still expected as one chunk. At least one paragraph is carried whatever its
  // size, and further ones only while they are small, as with the three of 10.
  const std::vector<Case> cases = {
      {"960 bytes fit whole, untrimmed", "", " " + std::string(959, 'x'), {" " + std::string(959, 'x')}},
      {"961 bytes take the splitting path and are trimmed",
       "",
       " " + std::string(960, 'x'),
       {std::string(960, 'x')}},
      {"100, 100, 100 after a prefix of 10: the second paragraph is carried alone",
       p10,
       join({a, b, c}),
       {p10 + join({a, b}), p10 + join({b, c})}},
      {"5, 5, 5, 200 then 100: only the 200 is carried",
       p10,
       join({para('a', 5), para('b', 5), para('c', 5), para('d', 200), para('e', 100)}),
       {p10 + join({para('a', 5), para('b', 5), para('c', 5), para('d', 200)}),
        p10 + join({para('d', 200), para('e', 100)})}},
      {"four paragraphs of 10 close a chunk: the last three are carried",
       p10,
       join({para('a', 10), para('b', 10), para('c', 10), para('d', 10), para('e', 200)}),
       {p10 + join({para('a', 10), para('b', 10), para('c', 10), para('d', 10)}),
        p10 + join({para('b', 10), para('c', 10), para('d', 10), para('e', 200)})}},
      {"a 4,000-byte paragraph alone is one chunk", p10, long_para, {p10 + long_para}},
      {"followed by a second paragraph it stands in both chunks",
       p10,
       join({long_para, "second"}),
       {p10 + long_para, p10 + join({long_para, "second"})}},
      {"blank lines and spaces over the budget give nothing",
       "",
       std::string(500, ' ') + "\n\n" + std::string(500, '\n'),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::split_with_prefix(c.prefix, c.text), c.chunks) << c.what;
}

// Both slash and backslash end a directory. Only the last extension goes, so b.tar.gz keeps its
// .tar, and a dot at the start of the name does not count as an extension.
TEST(RagChunkers, StemsKeepEverythingBeforeTheLastDotUnlessItLeads) {
  EXPECT_EQ(common::file_stem("/a/notes/todo.txt"), "todo");
  EXPECT_EQ(common::file_stem("/a/b.tar.gz"), "b.tar");
  EXPECT_EQ(common::file_stem("/home/.profile"), ".profile");
  EXPECT_EQ(common::file_stem("/x/README"), "README");
  EXPECT_EQ(common::file_stem("C:\\docs\\plan.md"), "plan");
}

// section path, title, level, chunk index, total, content
struct Seen {
  // The expected values below are brace-initialised by position, so the order of these members
  // must match them: path, title, level, index, total, content.
  std::vector<std::string> path;
  std::string title;
  int level;
  int index, total;
  std::string content;
  bool operator==(const Seen&) const = default;
};
// Flattens chunks into comparable rows and, on the way, checks what must hold for each chunk of
// either file chunker. Every test that goes through it therefore covers location, metadata, hash
// and token count too.
std::vector<Seen> seen(const std::vector<common::FileChunk>& chunks, const std::string& location) {
  std::vector<Seen> out;
  for (const auto& c : chunks) {
    Seen s;
    // at() and the as_ accessors throw on a missing key or another JSON kind, so a chunk with a
    // malformed source_ref fails the test instead of giving a default value.
    for (const auto& h : c.source_ref.at("section_path").as_array()) s.path.emplace_back(h.as_string());
    s.title = std::string(c.source_ref.at("section_title").as_string());
    s.level = static_cast<int>(c.source_ref.at("level").as_int64());
    s.index = static_cast<int>(c.source_ref.at("chunk_index").as_int64());
    s.total = static_cast<int>(c.source_ref.at("total_chunks").as_int64());
    s.content = c.content;
    EXPECT_EQ(c.source_ref.at("absolute_path").as_string(), location);
    // The metadata must equal source_ref without its absolute path. A key added to only one of the
    // two breaks this comparison.
    auto meta = c.source_ref;
    meta.erase("absolute_path");
    EXPECT_EQ(boost::json::value(meta), boost::json::value(c.metadata));
    // Hash and token count cover the whole content, prefix included, not just the body taken from
    // the file.
    EXPECT_EQ(c.content_hash, platform::crypto::sha256_hex(c.content));
    EXPECT_EQ(c.token_count, common::estimate_tokens(c.content));
    out.push_back(std::move(s));
  }
  return out;
}

// A section runs from one heading to the next, and a heading closes every open one of its own
// level or deeper: C at level 1 drops both A and B from the path. A heading with no body still
// gives a chunk, whose text is its title. Level 0 marks the section of a file without headings.
TEST(RagChunkers, MarkdownHeadingsBecomeSectionsWithTheirPath) {
  const std::string loc = "/docs/notes.md";
  // The expected prefix comes from file_prefix itself, so these cases pin the path handed to it
  // and not the wording of the prefix.
  const auto prefix = [&](std::vector<std::string> path) { return common::file_prefix(loc, path); };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Seen> chunks;
  };
  const std::vector<Case> cases = {
      {"A, [A, B] and C; the introduction dropped",
       "intro line\n# A\nalpha\n## B\nbeta\n# C\n",
       {{{"A"}, "A", 1, 0, 1, prefix({"A"}) + "alpha"},
        {{"A", "B"}, "B", 2, 0, 1, prefix({"A", "B"}) + "beta"},
        {{"C"}, "C", 1, 0, 1, prefix({"C"}) + "C"}}},
      {"a setext heading: its underline opens the body",
       "Title\n=====\nbody text\n",
       {{{"Title"}, "Title", 1, 0, 1, prefix({"Title"}) + "=====\nbody text"}}},
      {"two headings X: levels alone build the path",
       "# X\none\n## X\ntwo\n",
       {{{"X"}, "X", 1, 0, 1, prefix({"X"}) + "one"},
        {{"X", "X"}, "X", 2, 0, 1, prefix({"X", "X"}) + "two"}}},
      {"no headings: one section named after the file",
       "  just some text  \n",
       {{{"notes"}, "notes", 0, 0, 1, prefix({"notes"}) + "just some text"}}},
      {"a # line in a code block is no heading",
       "```\n# not a heading\n```\n",
       {{{"notes"}, "notes", 0, 0, 1, prefix({"notes"}) + "```\n# not a heading\n```"}}},
      {"emphasis vanishes, inline code stays, a same-level heading closes the path",
       "# The *big* `plan`\nx\n# Next\ny",
       {{{"The big plan"}, "The big plan", 1, 0, 1, prefix({"The big plan"}) + "x"},
        {{"Next"}, "Next", 1, 0, 1, prefix({"Next"}) + "y"}}},
      {"a table and strikethrough parse without becoming headings",
       "# T\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n",
       {{{"T"}, "T", 1, 0, 1, prefix({"T"}) + "| a | b |\n|---|---|\n| 1 | ~~2~~ |"}}},
      {"front matter is text: its underline makes a setext heading of the line above",
       "---\ntitle: x\n---\n# H\nbody",
       {{{"title: x"}, "title: x", 2, 0, 1, prefix({"title: x"}) + "---"},
        {{"H"}, "H", 1, 0, 1, prefix({"H"}) + "body"}}},
      {"an empty file", "", {}},
      {"white space only", " \n\n\t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(seen(md::chunk_markdown_file(loc, c.text), loc), c.chunks) << c.what;
}

// Offsets are bytes into the original text, with the carriage returns counted: "## Two" starts at
// 7, after "intro" and its two line-end bytes. Inside a quote the offset points at the # and not
// at the >, and for a setext heading at the title line, not its underline.
TEST(RagChunkers, HeadingsReportWhereTheyStart) {
  const std::string text = "intro\r\n## Two\r\n> # Quoted\n\nSetext\n---\n";
  const auto headings = md::headings_of(text);
  ASSERT_EQ(headings.size(), 3u);
  EXPECT_EQ(headings[0].offset, text.find("## Two"));
  EXPECT_EQ(headings[0].level, 2);
  EXPECT_EQ(headings[1].offset, text.find("# Quoted"));
  EXPECT_EQ(headings[1].text, "Quoted");
  EXPECT_EQ(headings[2].offset, text.find("Setext"));
  // A setext underline of dashes means level 2, one of equals signs level 1.
  EXPECT_EQ(headings[2].level, 2);
}

TEST(RagChunkers, ALongSectionIsSplitAndNumberedWithinItself) {
  const std::string loc = "/d/a.md";
  const std::string a = para('a', 150), b = para('b', 150);
  const auto chunks = seen(md::chunk_markdown_file(loc, "# S\n" + a + "\n\n" + b + "\n# T\nt"), loc);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (Seen{{"S"}, "S", 1, 0, 2, common::file_prefix(loc, {"S"}) + a}));
  // 150 + 150 tokens exceed the budget, so the chunk closes after the first paragraph. That
  // paragraph is carried, which leaves the second chunk holding both.
  EXPECT_EQ(chunks[1], (Seen{{"S"}, "S", 1, 1, 2, common::file_prefix(loc, {"S"}) + a + "\n\n" + b}));
  // Index and total are counted per section: T has a total of 1 although two chunks of S come
  // before it.
  EXPECT_EQ(chunks[2].total, 1);
}

// Plain text takes the same shape as a Markdown file without headings: the stem is both path and
// title, and the level is 0.
TEST(RagChunkers, PlainTextIsOneSectionOfItsStem) {
  const std::string loc = "/d/todo.txt";
  const std::string a = para('a', 150), b = para('b', 150);
  EXPECT_EQ(seen(plain::chunk_plaintext_file(loc, "\n  hello\n"), loc),
            (std::vector<Seen>{{{"todo"}, "todo", 0, 0, 1, common::file_prefix(loc, {"todo"}) + "hello"}}));
  const auto split = seen(plain::chunk_plaintext_file(loc, a + "\n\n" + b), loc);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].index, 1);
  EXPECT_EQ(split[1].total, 2);
  EXPECT_TRUE(plain::chunk_plaintext_file(loc, " \n\t ").empty());
}

FieldDefinition field(std::string name, FieldType type, bool reference = false) {
  FieldDefinition f;
  f.name = std::move(name);
  f.field_type = type;
  // A random id is enough, since only the presence of a reference matters to these tests.
  if (reference) f.reference_entity_type_id = Uuid::v4();
  return f;
}

// Of the six fields only name and notes give chunks. The others each fail one condition: count
// holds a number, owner is a reference, size is not a text type though its value is a string, and
// blank is empty once trimmed.
TEST(RagChunkers, AnEntityRowGivesItsTitleAndItsTextFields) {
  const Uuid row = Uuid::v4(), type = Uuid::v4();
  const std::vector<FieldDefinition> fields = {
      field("name", FieldType::Text),   field("notes", FieldType::RichText),
      field("count", FieldType::Text),  field("owner", FieldType::Text, true),
      field("size", FieldType::Number), field("blank", FieldType::Text)};
  const auto data = zarvo_test::json(
      R"({"name":"  Acme  ","notes":"long notes","count":3,"owner":"ref text","size":"9","blank":"   "})");
  const auto chunks = entity::chunk_entity_row(row, type, "Company", fields, data, "Acme");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, "[Company] Acme");
  EXPECT_EQ(chunks[0].source_ref.at("field_name"), "__title__");
  EXPECT_EQ(chunks[0].metadata.at("is_title"), true);
  EXPECT_EQ(chunks[0].source_ref.at("row_id").as_string(), row.str());
  EXPECT_EQ(chunks[0].source_ref.at("entity_type_id").as_string(), type.str());
  // The value is trimmed before it is used: "  Acme  " in the row becomes "Acme" here.
  EXPECT_EQ(chunks[1].content, "[Company: Acme] name:\n\nAcme");
  EXPECT_EQ(chunks[2].content, "[Company: Acme] notes:\n\nlong notes");
  EXPECT_EQ(chunks[2].metadata.at("is_title"), false);
  EXPECT_EQ(chunks[2].metadata.at("field_name"), "notes");

  // A row whose data is no object, or an object without the fields, still gives its title chunk,
  // so it stays findable by its display value.
  for (const char* shape : {"[1,2]", "\"text\"", "{}", "null"}) {
    const auto only =
        entity::chunk_entity_row(row, type, "Company", fields, zarvo_test::json(shape), "(untitled)");
    ASSERT_EQ(only.size(), 1u) << shape;
    EXPECT_EQ(only[0].content, "[Company] (untitled)");
  }
}

// The three paragraphs come to 304 bytes and would fit whole on their own. The display value makes
// the prefix alone over 500 tokens, so a chunk closes after each new paragraph, yet none is left
// without one.
TEST(RagChunkers, ALongDisplayValueRepeatsInEveryFieldChunk) {
  const Uuid row = Uuid::v4(), type = Uuid::v4();
  const std::string display(2000, 'D');
  const std::string p1 = para('a', 25), p2 = para('b', 25), p3 = para('c', 25);
  // The inner braces make one key and value pair, which gives an object. With a single pair of
  // braces it would be an array of two strings.
  const auto data = boost::json::value{{"body", join({p1, p2, p3})}};
  const auto chunks =
      entity::chunk_entity_row(row, type, "T", {field("body", FieldType::Text)}, data, display);
  const std::string prefix = "[T: " + display + "] body:\n\n";
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].content, "[T] " + display);
  EXPECT_EQ(chunks[1].content, prefix + p1);
  EXPECT_EQ(chunks[2].content, prefix + join({p1, p2}));
  // Only p2 is carried, not p1 and p2 together: 25 + 25 is too much to repeat, while three
  // paragraphs of 10 were carried above. Size decides here, not the number of paragraphs.
  EXPECT_EQ(chunks[3].content, prefix + join({p2, p3}));
  // The title chunk stays outside the numbering, so the last of four chunks has index 2 in a total
  // of 3.
  EXPECT_EQ(chunks[3].source_ref.at("chunk_index"), 2);
  EXPECT_EQ(chunks[3].source_ref.at("total_chunks"), 3);
}

}  // namespace
