// "edit_file": exact and indentation-insensitive matching, the near-miss hints, and staging
// on the pending write of the path.
#include "file_tools_support.hpp"

namespace zarvo_file_tools_test {
namespace {

namespace edit = tools::edit_file;

// The first tests call the matching and hint functions directly on strings, and the later ones run
// the tool on real files and inspect the change it stages. In the tool, an old_string without an
// exact match is tried again with indentation ignored; this either performs the edit, when
// ignore_indent is set, or shapes the error text. Hints about the nearest lines serve the case
// where neither way matches. Edits of one file build on each other, since a second edit searches
// the pending content and not the disk.
TEST(IndentInsensitiveMatch, LineAlignedNonOverlappingBlocks) {
  struct Case {
    std::string base, old_string;
    std::vector<std::size_t> starts;
  };
  // "foo" does not match because whole lines are compared and the line is "foo bar". In the third
  // case the two-line block fits at the first and the second line, but these overlap, so just the
  // first counts. A carriage return at a line end is ignored, and an empty search text matches
  // nothing.
  const std::vector<Case> cases = {
      {"\tx = 1\n", "    x = 1", {0}},
      {"  foo bar\n", "foo", {}},
      {"a\n a\n  a\n", "a\na\n", {0}},
      {"x\r\n  y \n", "x\ny", {}},  // a trailing space of the file is not ignored
      {"x\r\n  y\n", "x\ny", {0}},
      {"", "a", {}},
      {"a\n", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edit::indent_insensitive_match_starts(c.base, c.old_string), c.starts)
        << c.base << "|" << c.old_string;
}

TEST(IndentInsensitiveMatch, ReplacesWholeLinesAndCountsBlocks) {
  // The new text goes in as typed: its two spaces replace the tab of the file, while the line
  // break after the block stays.
  auto one = std::get<edit::IndentReplaced>(
      edit::indent_insensitive_replace("\tx = 1\n", "    x = 1", "  x = 2", false));
  EXPECT_EQ(one.text, "  x = 2\n");
  EXPECT_EQ(one.replaced, 1u);
  // The replaced line ends in a plain "\n", whereas the untouched line keeps its "\r\n".
  auto crlf = std::get<edit::IndentReplaced>(edit::indent_insensitive_replace("a\r\nb\r\n", "a", "z", false));
  EXPECT_EQ(crlf.text, "z\nb\r\n");
  // An empty replacement empties the line but does not remove it, so a blank line stays between a
  // and c. In the next case the last line has no line break, so nothing of it remains.
  auto emptied =
      std::get<edit::IndentReplaced>(edit::indent_insensitive_replace("a\nb\nc\n", "b", "", false));
  EXPECT_EQ(emptied.text, "a\n\nc\n");
  auto at_end = std::get<edit::IndentReplaced>(edit::indent_insensitive_replace("a\nb", "b", "", false));
  EXPECT_EQ(at_end.text, "a\n");
  // Without replace_all two blocks are a mismatch, and the count separates an ambiguous text (2)
  // from an absent one (0).
  EXPECT_EQ(
      std::get<edit::IndentMismatch>(edit::indent_insensitive_replace("f\n  f\n", "f", "g", false)).blocks,
      2u);
  EXPECT_EQ(std::get<edit::IndentMismatch>(edit::indent_insensitive_replace("f\n", "q", "g", false)).blocks,
            0u);
  // The two lines are indented differently and both match; each takes the indentation of the new
  // text, here none.
  auto all = std::get<edit::IndentReplaced>(edit::indent_insensitive_replace("f\n  f\n", "f", "g", true));
  EXPECT_EQ(all.text, "g\ng\n");
  EXPECT_EQ(all.replaced, 2u);
}

TEST(NearestLineHints, ScoresTheKeyAndTheCommonPrefix) {
  const std::string base = "a: 1\n    timeout: 60\nretries: 3\n";
  // The second line shares the key "timeout" although its value differs. The hint numbers lines
  // from 1 and keeps the four leading spaces, so the line can be copied as it stands.
  auto hints = edit::nearest_line_hints(base, "timeout: 30");
  ASSERT_TRUE(hints);
  EXPECT_EQ(*hints,
            "\n\nClosest line(s) already in the file (your old_string matched none of them):\n  L2:     "
            "timeout: 60\n"
            "Copy one of these EXACTLY as your old_string (fixing the part that differs), or use "
            "`delete_lines`/`insert_lines` by line number.");
  EXPECT_FALSE(edit::nearest_line_hints(base, "ab")) << "an anchor of 2 characters gives no hints";
  EXPECT_FALSE(edit::nearest_line_hints("zzz\n", "timeout: 30"));
  // Only the first three candidates are listed; a long line is cut to 200 characters.
  std::string many;
  // Each line has 308 characters: "timeout" and a digit make 8, followed by 300 times x. Cut to
  // 200, the first one keeps 192 of them.
  for (int i = 0; i < 5; ++i) many += "timeout" + std::to_string(i) + std::string(300, 'x') + "\n";
  auto listed = *edit::nearest_line_hints(many, "timeout: 30");
  EXPECT_NE(listed.find("  L3: "), std::string::npos);
  EXPECT_EQ(listed.find("  L4: "), std::string::npos);
  EXPECT_NE(listed.find("  L1: timeout0" + std::string(192, 'x') + "\n"), std::string::npos);
}

using EditFile = FileTools;

bj::object edit_args(const std::string& path, const std::string& old_string, const std::string& new_string) {
  return {{"path", path}, {"old_string", old_string}, {"new_string", new_string}};
}

TEST_F(EditFile, CountsOccurrencesWithAndWithoutReplaceAll) {
  struct Case {
    std::string name, text, old_string;
    bool replace_all;
    std::string outcome;  // the proposed content, or the start of the error
    int replaced;
  };
  // "aaaa" holds "aa" at three positions, but the search goes on after each match, so it counts 2
  // and gives "XX". Each case has a file of its own, which keeps the proposals from merging.
  const std::vector<Case> cases = {
      {"one.txt", "a b c", "b", false, "a X c", 1},
      {"two.txt", "a b a b", "b", false, "old_string matches 2 times in ", 0},
      {"two_all.txt", "a b a b", "b", true, "a X a X", 2},
      {"overlap.txt", "aaaa", "aa", true, "XX", 2},
      {"single_all.txt", "abc", "b", true, "aXc", 1},
      {"none_all.txt", "abc", "q", true, "old_string not found in the file for ", 0},
  };
  for (const auto& c : cases) {
    zarvo_test::write_file(file(c.name), c.text);
    auto args = edit_args(file(c.name), c.old_string, "X");
    args["replace_all"] = c.replace_all;
    auto r = run("edit_file", args);
    // A count of 0 marks an error case. Its outcome is then the start of the message, completed by
    // the path, and no change may have been staged.
    if (c.replaced == 0) {
      EXPECT_TRUE(r.is_error()) << c.name;
      EXPECT_TRUE(r.content.starts_with(c.outcome + file(c.name))) << r.content;
      EXPECT_FALSE(pending_of(file(c.name)));
      continue;
    }
    auto o = object_of(r);
    EXPECT_EQ(o.at("matches_replaced"), c.replaced) << c.name;
    EXPECT_EQ(change(text_of(o, "pending_change_id")).proposed_content, c.outcome) << c.name;
    EXPECT_EQ(o.at("merged_into_existing"), false);
  }
}

TEST_F(EditFile, TabsVersusSpacesWithAndWithoutIgnoreIndent) {
  zarvo_test::write_file(file("t.py"), "\tx = 1\n");
  // The exact search fails on tab against spaces, but the text would match without indentation, so
  // the error suggests ignore_indent instead of listing near lines.
  auto exact = run("edit_file", edit_args(file("t.py"), "    x = 1", "  x = 2"));
  EXPECT_EQ(
      exact.content,
      "old_string not found in the file for " + file("t.py") +
          " as an EXACT match, but it matches if leading indentation is ignored — the file's indentation "
          "(likely tabs vs spaces) differs from what you typed.\n\nRetry with `ignore_indent: true`, or use "
          "`delete_lines`/`insert_lines` (line-number based, immune to whitespace).");
  auto args = edit_args(file("t.py"), "    x = 1", "  x = 2");
  args["ignore_indent"] = true;
  auto o = object_of(run("edit_file", args));
  EXPECT_EQ(change(text_of(o, "pending_change_id")).proposed_content, "  x = 2\n");

  zarvo_test::write_file(file("cfg.yml"), "a: 1\n    timeout: 60\n");
  // The expected hint is built by the same function that is tested on its own above, so this
  // checks how the tool embeds it and not its wording.
  auto hinted = run("edit_file", edit_args(file("cfg.yml"), "timeout: 30", "timeout: 90"));
  EXPECT_EQ(hinted.content,
            "old_string not found in the file for " + file("cfg.yml") + "." +
                *tools::edit_file::nearest_line_hints("a: 1\n    timeout: 60\n", "timeout: 30"));
  // "zz" is too short to yield hints, so the message falls back to advising the tools that work by
  // line number.
  auto bare = run("edit_file", edit_args(file("cfg.yml"), "zz", "y"));
  EXPECT_TRUE(bare.content.ends_with("they work by line number and are immune to whitespace mismatches."));
  auto empty = run("edit_file", edit_args(file("cfg.yml"), "", "y"));
  EXPECT_EQ(empty.content, "old_string cannot be empty.");
}

TEST_F(EditFile, MergesIntoThePendingWriteAndRefusesAPendingMove) {
  zarvo_test::write_file(file("m.txt"), "alpha beta\n");
  auto first = object_of(run("edit_file", edit_args(file("m.txt"), "alpha", "gamma")));
  // The second edit finds "beta" in the pending "gamma beta" and turns it into "gamma delta". The
  // change keeps its id, and its previous content is still the text on disk.
  auto second = object_of(run("edit_file", edit_args(file("m.txt"), "beta", "delta")));
  EXPECT_EQ(first.at("pending_change_id"), second.at("pending_change_id"));
  EXPECT_EQ(second.at("merged_into_existing"), true);
  EXPECT_TRUE(text_of(second, "message").starts_with("ACTION REQUIRED — this edit merged into the existing"));
  auto c = change(text_of(second, "pending_change_id"));
  EXPECT_EQ(c.proposed_content, "gamma delta\n");
  EXPECT_EQ(c.previous_content, "alpha beta\n");
  // "alpha" is still on disk but no longer in the pending content, so the search fails and the
  // message says which text was searched.
  auto gone = run("edit_file", edit_args(file("m.txt"), "alpha", "x"));
  EXPECT_TRUE(
      gone.content.starts_with("old_string not found in the current proposed content (you have an unapplied "
                               "change to this file) for "))
      << gone.content;

  zarvo_test::write_file(file("mv.txt"), "text\n");
  // A pending move blocks the edit, whereas a pending write would take it in.
  run("move_file", bj::object{{"source_path", file("mv.txt")}, {"dest_path", file("moved.txt")}});
  auto refused = run("edit_file", edit_args(file("mv.txt"), "text", "x"));
  EXPECT_TRUE(
      refused.content.starts_with("A pending 'move' change already exists for " + file("mv.txt") + ". "))
      << refused.content;

  auto missing = run("edit_file", edit_args(file("none.txt"), "a", "b"));
  EXPECT_EQ(missing.content,
            "File does not exist: " + file("none.txt") + ". Use write_file to create new files.");
}

TEST_F(EditFile, VerifiedWarningOnlyWhenStagedAndAutoApproveApplies) {
  zarvo_test::write_file(file("v.md"), "one\n");
  mark_verified(file("v.md"));
  auto staged = object_of(run("edit_file", edit_args(file("v.md"), "one", "two")));
  EXPECT_TRUE(staged.contains("warning"));
  // "two" exists just in the staged proposal, so this edit builds on it, and ctx(true) then
  // applies the result to the file. The answer describes the applied change and drops the fields
  // of a staged one.
  auto applied = object_of(run("edit_file", edit_args(file("v.md"), "two", "three"), ctx(true)));
  EXPECT_FALSE(applied.contains("warning"));
  EXPECT_FALSE(applied.contains("matches_replaced"));
  EXPECT_EQ(text_of(applied, "operation"), "edit");
  EXPECT_EQ(text_of(applied, "status"), "applied");
  EXPECT_NE(zarvo_test::read_file(file("v.md")).find("three"), std::string::npos);
}

TEST_F(EditFile, SizeCapOfTheEditedText) {
  // 262143 letters and the Z make 262144 bytes, exactly the cap, and swapping one letter for
  // another stays there. In the second file "YY" adds one byte, and 262145 is refused.
  zarvo_test::write_file(file("s.txt"), std::string(262143, 'a') + "Z");
  EXPECT_FALSE(run("edit_file", edit_args(file("s.txt"), "Z", "Y")).is_error());
  zarvo_test::write_file(file("s2.txt"), std::string(262143, 'a') + "Z");
  auto r = run("edit_file", edit_args(file("s2.txt"), "Z", "YY"));
  EXPECT_EQ(r.content,
            "Edited file would be 262145 bytes (max 262144). Split the file before applying this edit.");
}

}  // namespace
}  // namespace zarvo_file_tools_test
