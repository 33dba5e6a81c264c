// The provenance stamp of Markdown front matter: key order with swap-remove, the block
// splitter's edges, core-schema scalars, and texts that stay as they are.
#include <gtest/gtest.h>

#include "services/review/file_provenance.hpp"

namespace {

namespace prov = zarvo_backend::services::file_provenance;
using prov::ValidationUpdate;

const prov::ProvenanceAuthor kAgent{prov::AuthorKind::Agent, "agent"};

// The whole output text is compared, so the cases also pin the emitter's layout: two-space list
// indents, name before kind, and line feeds inside the block whatever the input used.
TEST(FileProvenance, StampsTable) {
  struct Case {
    const char* name;
    const char* text;
    ValidationUpdate update;
    // An empty optional differs from a text equal to the input. In the already-listed case the odd
    // spacing of "x:   1" survives because nothing is emitted again.
    std::optional<std::string> expected;  // none: written as it is
  };
  // Key order follows from the order of steps: authors is set first, then is_validated, and only
  // then are the review keys removed, the last key taking each freed place. With title,
  // is_validated, last_review_date, last_reviewed_by, tags, authors is appended sixth. Removing
  // last_review_date moves authors to third place, and removing last_reviewed_by moves tags to
  // fourth. Where is_validated is absent it is appended after authors, so it is the key that lands
  // in the place of last_review_date. Swapping any two steps changes these texts.
  const Case cases[] = {
      {"no block gains one", "# Title\r\nbody\n", ValidationUpdate::Keep,
       "---\nauthors:\n  - name: agent\n    kind: agent\n---\n# Title\r\nbody\n"},
      {"unclosed block is body", "---\ntitle: x\nbody", ValidationUpdate::Keep,
       "---\nauthors:\n  - name: agent\n    kind: agent\n---\n---\ntitle: x\nbody"},
      {"already listed, nothing to withdraw", "---\nauthors: [{name: agent, kind: agent}]\nx:   1\n---\nb",
       ValidationUpdate::Invalidate, std::nullopt},
      {"same name, other kind is another author", "---\nauthors:\n- name: agent\n  kind: human\n---\n",
       ValidationUpdate::Keep,
       "---\nauthors:\n  - name: agent\n    kind: human\n  - name: agent\n    kind: agent\n---\n"},
      {"authors as a string is replaced", "---\nauthors: me\n---\nb", ValidationUpdate::Keep,
       "---\nauthors:\n  - name: agent\n    kind: agent\n---\nb"},
      {"keep leaves the validation keys",
       "---\nis_validated: true\nlast_review_date: 2026-01-01\nlast_reviewed_by: ann\n---\n",
       ValidationUpdate::Keep,
       "---\nis_validated: true\nlast_review_date: 2026-01-01\nlast_reviewed_by: ann\nauthors:\n  - name: "
       "agent\n"
       "    kind: agent\n---\n"},
      {"invalidate: swap-remove moves the last keys into the freed places",
       "---\ntitle: T\nis_validated: true\nlast_review_date: 2026-01-01\nlast_reviewed_by: ann\ntags: "
       "[a]\n---\nbody",
       ValidationUpdate::Invalidate,
       "---\ntitle: T\nis_validated: false\nauthors:\n  - name: agent\n    kind: agent\ntags: "
       "[a]\n---\nbody"},
      {"invalidate: a review date alone withdraws",
       "---\ntitle: T\nlast_review_date: 2026-01-01\ntags: [a]\n---\n", ValidationUpdate::Invalidate,
       "---\ntitle: T\nis_validated: false\ntags: [a]\nauthors:\n  - name: agent\n    kind: agent\n---\n"},
      {"invalidate with nothing to withdraw and the author listed",
       "---\nis_validated: false\nauthors:\n  - {name: agent, kind: agent}\n---\n",
       ValidationUpdate::Invalidate, std::nullopt},
      {"a quoted true is no validation mark",
       "---\nis_validated: \"true\"\nauthors: [{name: agent, kind: agent}]\n---\n",
       ValidationUpdate::Invalidate, std::nullopt},
      {"crlf block: delimiters and block in line feeds, body kept",
       "---\r\ntitle: T\r\n---\r\nline one\r\nline two\r\n", ValidationUpdate::Keep,
       "---\ntitle: T\nauthors:\n  - name: agent\n    kind: agent\n---\nline one\r\nline two\r\n"},
      {"yes stays a string, a quoted true stays quoted", "---\nflag: yes\nq: \"true\"\nn: '12'\n---\n",
       ValidationUpdate::Keep,
       "---\nflag: yes\nq: \"true\"\nn: \"12\"\nauthors:\n  - name: agent\n    kind: agent\n---\n"},
      {"comment only is an empty mapping", "---\n# just a note\n---\nb", ValidationUpdate::Keep,
       "---\nauthors:\n  - name: agent\n    kind: agent\n---\nb"},
      {"blank block", "---\n\n\n---\nb", ValidationUpdate::Keep,
       "---\nauthors:\n  - name: agent\n    kind: agent\n---\nb"},
      {"closing line ends the text", "---\na: 1\n---", ValidationUpdate::Keep,
       "---\na: 1\nauthors:\n  - name: agent\n    kind: agent\n---\n"},
      {"a list is not a mapping", "---\n- a\n- b\n---\nb", ValidationUpdate::Keep, std::nullopt},
      {"a scalar is not a mapping", "---\njust text\n---\nb", ValidationUpdate::Keep, std::nullopt},
      {"unreadable yaml", "---\na: [b\n---\nb", ValidationUpdate::Keep, std::nullopt},
      // yaml-cpp's reader of all documents never returns on these.
      {"a block that opens with a comma", "---\n,a\n---\nb", ValidationUpdate::Keep, std::nullopt},
      {"a comma before a key", "---\n, x: 1\n---\n", ValidationUpdate::Invalidate, std::nullopt},
      {"two documents in the block", "---\na: 1\n...\nb: 2\n---\nb", ValidationUpdate::Keep, std::nullopt},
  };
  // The case name is the only label on a failure. The two comma cases guard against a call that
  // never returns, so a regression there shows as a hanging test and not as a failed line.
  for (const auto& c : cases) EXPECT_EQ(prov::apply(c.text, kAgent, c.update), c.expected) << c.name;
}

// The yaml part excludes the line break before the closing delimiter, and the body starts right
// after the break that follows it.
TEST(FileProvenance, BlockSplitter) {
  auto empty = prov::split_frontmatter("---\n---\nbody");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->yaml, "");
  EXPECT_EQ(empty->body, "body");
  auto crlf = prov::split_frontmatter("---\r\na: 1\r\n---\r\nrest");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->yaml, "a: 1");
  EXPECT_EQ(crlf->body, "rest");
  // A delimiter line with a trailing space does not close the block. The scan goes on to the next
  // bare "---", so "--- " stays as the last line of the yaml.
  auto spaced = prov::split_frontmatter("---\na: 1\n\n--- \n---\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->yaml, "a: 1\n\n--- ");
  EXPECT_EQ(spaced->body, "");
  // Four ways to have no block: a byte order mark before the delimiter, a blank line before it,
  // text on the opening line, and no closing line.
  for (const char* none :
       {"\xEF\xBB\xBF---\na: 1\n---\n", "\n---\na: 1\n---\n", "---a\n---\n", "---\na: 1\n"})
    EXPECT_FALSE(prov::split_frontmatter(none)) << none;
}

TEST(FileProvenance, MarkdownPaths) {
  // The suffix is compared without regard to case. "/r/.md" counts too, although std::filesystem
  // would report no extension for a name that is only a dot and a suffix.
  for (const char* yes : {"/r/a.md", "/r/A.MD", "/r/x.Markdown", "/r/.md"})
    EXPECT_TRUE(prov::is_markdown_path(yes));
  // Only the end of the path decides, so ".md" in the middle of "a.md.bak" is not enough, and
  // neither is a longer suffix that begins with it.
  for (const char* no : {"", "/r/a.mdx", "/r/a.md.bak", "/r/a.txt"}) EXPECT_FALSE(prov::is_markdown_path(no));
}

}  // namespace
