// "read_file": numbered windows with the outline and footer, the proposal and verification
// banners, the size and binary limits, and the recorded reads.
#include <fmt/format.h>

#include "file_tools_support.hpp"

namespace zarvo_file_tools_test {
namespace {

namespace read = tools::read_file;

// Calls the formatter directly, without a file or a database. The line number is right-aligned to
// six characters and a tab follows it.
TEST(FormatWithLineNumbers, WindowsHeaderAndWidths) {
  EXPECT_EQ(read::format_with_line_numbers("a\nb\nc\n", 1, 2000, "/f"),
            "File: /f (lines 1-3 of 3)\n     1\ta\n     2\tb\n     3\tc\n");
  // An empty text has no lines, so the range ends before it starts: "1-0 of 0".
  EXPECT_EQ(read::format_with_line_numbers("", 1, 2000, "/f"), "File: /f (lines 1-0 of 0)\n");
  // A lone line break is one empty line, in contrast to the empty text above.
  EXPECT_EQ(read::format_with_line_numbers("\n", 1, 2000, "/f"), "File: /f (lines 1-1 of 1)\n     1\t\n");
  // Lines are split at "\n" alone; the "\r" stays in the output as part of its line.
  EXPECT_EQ(read::format_with_line_numbers("a\r\nb\r\n", 1, 2000, "/f"),
            "File: /f (lines 1-2 of 2)\n     1\ta\r\n     2\tb\r\n");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
  // An offset past the end is pulled back to the line after the last one: 50 becomes 11 for ten
  // lines, giving the empty range 11-10.
  EXPECT_EQ(read::format_with_line_numbers(ten, 50, 5, "/f"), "File: /f (lines 11-10 of 10)\n");
  EXPECT_EQ(read::format_with_line_numbers(ten, 10, UINT64_MAX, "/f"),
            "File: /f (lines 10-10 of 10)\n    10\t10\n");
  EXPECT_EQ(
      read::format_with_line_numbers(ten, 2, 1, "/f.txt"),
      "File: /f.txt (lines 2-2 of 10)\n     2\t2\n... 8 more lines truncated. Call `read_file` again with "
      "offset=3 to continue.\n");
  // A number of seven digits widens the column and is not cut: 999999 fills the six characters
  // exactly, and 1000000 takes one more.
  std::string million(1000000, '\n');
  auto tail = read::format_with_line_numbers(million, 999999, 2, "/m");
  EXPECT_NE(tail.find("\n999999\t\n1000000\t\n"), std::string::npos);
}

using ReadFile = FileTools;

// Builds a Go source of exactly the given number of lines, provided that is at least 4: four lines
// of header, then functions of four lines with their blank line. For 2500 lines that makes (2500 -
// 4) / 4 = 624 functions.
std::string go_source(int lines) {
  std::string src = "package main\n\nimport \"fmt\"\n\n";
  int n = 4;
  for (int f = 0; n + 4 <= lines; ++f) {
    src += fmt::format("func f{}() {{\n\tfmt.Println({})\n}}\n\n", f, f);
    n += 4;
  }
  // Fills up with comment lines when the rest is not a multiple of four. A count of 2500 needs
  // none.
  while (n < lines) {
    src += "// end\n";
    ++n;
  }
  return src;
}

TEST_F(ReadFile, APartialWindowOfALargeGoFileCarriesItsOutlineAndFooter) {
  const auto src = go_source(2500);
  zarvo_test::write_file(file("main.go"), src);
  // Neither offset nor limit is given, so this also fixes the default window of 2000 lines.
  auto r = run("read_file", bj::object{{"path", file("main.go")}});
  ASSERT_FALSE(r.is_error()) << r.content;
  // The expected names come from the same outliner that the product code offers, so the test
  // checks how the outline is cut and laid out, not how Go is parsed.
  auto outline = zarvo_backend::agent::code_outline::outline(src, "go");
  // With 40 symbols or fewer there would be no "(+N more)" to check, and the loop below would run
  // past the end.
  ASSERT_GT(outline.symbols.size(), 40u);
  std::string symbols;
  for (std::size_t i = 0; i < 40; ++i) symbols += (i ? ", " : "") + outline.symbols[i];
  std::string imports;
  for (std::size_t i = 0; i < outline.imports.size(); ++i) imports += (i ? ", " : "") + outline.imports[i];
  std::string expected = "File: " + file("main.go") + " (lines 1-2000 of 2500)\n" +
                         "Outline (whole file, to orient the partial view below):\n  symbols: " + symbols +
                         fmt::format(" (+{} more)\n", outline.symbols.size() - 40) +
                         (imports.empty() ? "" : "  imports: " + imports + "\n") + "     1\tpackage main\n";
  EXPECT_EQ(r.content.substr(0, expected.size()), expected);
  EXPECT_TRUE(r.content.ends_with(
      "... 500 more lines truncated. Call `read_file` again with offset=2001 to continue.\n"));
  auto rest = run("read_file", bj::object{{"path", "main.go"}, {"offset", 2001}});
  EXPECT_TRUE(rest.content.starts_with("File: " + file("main.go") + " (lines 2001-2500 of 2500)\n  2001\t"));
  EXPECT_EQ(rest.content.find("Outline"), std::string::npos);
  EXPECT_EQ(rest.content.find("truncated"), std::string::npos);
  // Lenient window arguments.
  for (const auto& offset : {bj::value(0), bj::value(-3), bj::value(2.5), bj::value("7")})
    EXPECT_TRUE(run("read_file", bj::object{{"path", file("main.go")}, {"offset", offset}, {"limit", 0}})
                    .content.starts_with("File: " + file("main.go") + " (lines 1-1 of 2500)\n"));
}

TEST_F(ReadFile, ShowsThePendingProposalUnderItsBanner) {
  // The disk text has one line and the proposal five, so the counts alone tell which of the two is
  // shown.
  zarvo_test::write_file(file("p.txt"), "disk\n");
  run("write_file", bj::object{{"path", file("p.txt")}, {"content", "1\n2\n3\n4\n5\n"}});
  auto r = run("read_file", bj::object{{"path", file("p.txt")}, {"offset", 3}, {"limit", 2}});
  EXPECT_EQ(
      r.content,
      "// ⚠ PENDING CHANGE — NOT YET APPLIED TO DISK.\n// You are viewing the PROPOSED content. The on-disk "
      "file is UNCHANGED until the user approves this change in /review, so commands you run "
      "(build/test/grep) "
      "still see the OLD content. Further edits build on top of this proposed snapshot and merge into the "
      "same "
      "pending change.\nFile: " +
          file("p.txt") +
          " (lines 3-4 of 5)\n     3\t3\n     4\t4\n... 1 more lines truncated. Call "
          "`read_file` again with offset=5 to continue.\n");
  // An emptied file is shown as the empty proposal, not as the disk text.
  zarvo_test::write_file(file("e.txt"), "still here\n");
  mark_verified(file("e.txt"));
  run("write_file", bj::object{{"path", file("e.txt")}, {"content", ""}});
  auto emptied = run("read_file", bj::object{{"path", file("e.txt")}});
  EXPECT_TRUE(emptied.content.ends_with("pending change.\nFile: " + file("e.txt") + " (lines 1-0 of 0)\n"));
  // A command's change is announced as already on disk.
  zarvo_test::write_file(file("c.txt"), "out\n");
  // Enqueued through the service, because the banner depends on the source type "command". The
  // proposed text equals the disk text, and the previous text is what a revert would go back to.
  service::WriteProposal p;
  p.path = file("c.txt");
  p.proposed_content = "out\n";
  p.previous_content = "before\n";
  p.source_type = "command";
  service::enqueue_write(pool(), user_, p);
  EXPECT_TRUE(
      run("read_file", bj::object{{"path", file("c.txt")}})
          .content.starts_with("// ℹ PENDING (command output) — already on disk, awaiting a keep/revert "
                               "decision in /review. This content matches disk.\nFile: "));
}

TEST_F(ReadFile, VerifiedBannerSizeAndBinaryLimits) {
  zarvo_test::write_file(file("v.txt"), "x\n");
  // Inserted directly to fix the time. The half second comes out as ".500" and the offset "+00" as
  // "+00:00".
  pool().exec(
      "INSERT INTO file_verifications (user_id, canonical_path, verified_at) VALUES ($1, $2, "
      "$3::TIMESTAMPTZ)",
      {pg::uuid(user_), pg::text(file("v.txt")), pg::text("2026-03-04 05:06:07.5+00")});
  EXPECT_EQ(run("read_file", bj::object{{"path", file("v.txt")}}).content,
            "[VERIFIED ground-truth source · verified 2026-03-04T05:06:07.500+00:00]\nFile: " +
                file("v.txt") + " (lines 1-1 of 1)\n     1\tx\n");

  // Exactly 2 MiB is still read; one byte more is refused in the next case.
  zarvo_test::write_file(file("max.txt"), std::string(2097152, 'a'));
  EXPECT_FALSE(run("read_file", bj::object{{"path", file("max.txt")}, {"limit", 1}}).is_error());
  zarvo_test::write_file(file("over.txt"), std::string(2097153, 'a'));
  EXPECT_EQ(run("read_file", bj::object{{"path", file("over.txt")}}).content,
            "File too large: 2097153 bytes (max 2097152 bytes). Use `offset` + `limit` to page through large "
            "files, "
            "or split the file.");

  // The search for a NUL byte covers the first 4096 bytes. Index 4095 is the last one inside, so
  // that file counts as binary, while a NUL at index 4096 goes unnoticed.
  std::string at4095(5000, 'b'), at4096(5000, 'b');
  at4095[4095] = '\0';
  at4096[4096] = '\0';
  zarvo_test::write_file(file("bin1"), at4095);
  zarvo_test::write_file(file("bin2"), at4096);
  EXPECT_EQ(run("read_file", bj::object{{"path", file("bin1")}}).content,
            "File appears to be binary, not text: " + file("bin1"));
  EXPECT_FALSE(run("read_file", bj::object{{"path", file("bin2")}}).is_error());

  zarvo_test::write_file(file("latin.txt"), "caf\xe9\n");
  // A byte that is not valid UTF-8 is shown as U+FFFD, the three bytes EF BF BD. Reading tolerates
  // what a line edit refuses, since nothing is written back.
  EXPECT_NE(run("read_file", bj::object{{"path", file("latin.txt")}}).content.find("caf\xEF\xBF\xBD\n"),
            std::string::npos);
  fs::create_directory(file("d"));
  EXPECT_EQ(run("read_file", bj::object{{"path", file("d")}}).content,
            "Path is a directory, not a file: " + file("d"));
  EXPECT_EQ(run("read_file", bj::object{{"path", file("none")}}).content, "File not found: " + file("none"));
}

TEST_F(ReadFile, RecordsReadsThatPassTheAccessChecksAndMovesThemForward) {
  // Fetches the recorded time of a path as text, or nothing when no read of that exact path is on
  // record.
  auto read_at = [&](const std::string& path) {
    return pool()
        .exec("SELECT read_at::TEXT FROM agent_file_reads WHERE user_id = $1 AND path = $2",
              {pg::uuid(user_), pg::text(path)})
        .maybe_one();
  };
  zarvo_test::write_file(file("r.txt"), "r\n");
  run("read_file", bj::object{{"path", file("r.txt")}});
  auto first = read_at(file("r.txt"));
  ASSERT_TRUE(first);
  // Moves the record back an hour. If the second read left the record alone, its time would now
  // lie before the first one and the comparison below would fail.
  pool().exec("UPDATE agent_file_reads SET read_at = read_at - INTERVAL '1 hour' WHERE user_id = $1",
              {pg::uuid(user_)});
  run("read_file", bj::object{{"path", file("r.txt")}});
  auto second = read_at(file("r.txt"));
  EXPECT_GE(second->get<std::string>(0), first->get<std::string>(0));
  fs::create_directory(file("dd"));
  run("read_file", bj::object{{"path", file("dd")}});
  EXPECT_TRUE(read_at(file("dd"))) << "a read that passed the checks is recorded even when it then fails";

  zarvo_test::TempDir outside;
  zarvo_test::write_file(outside.path / "s.txt", "secret");
  fs::create_symlink(outside.path / "s.txt", file("s.txt"));
  // The link passes as a name inside the root, but its target is outside: the answer names the
  // target, and the hint names the folder to allow.
  auto refused = run("read_file", bj::object{{"path", file("s.txt")}});
  const auto target = fs::canonical(outside.path / "s.txt");
  EXPECT_EQ(refused.content, "Path outside allowed roots: " + target.string());
  EXPECT_EQ(*refused.recovery, RecoveryHint::add_read_scope(target.parent_path().string()));
  // A read refused by the access checks leaves no record, in contrast to the folder above, which
  // passed them.
  EXPECT_FALSE(read_at(target.string()));
  // A link into the roots, as the last name or a folder on the way, is refused: nothing of the
  // file it leads to comes back, and no read is recorded.
  zarvo_test::write_file(file("real/in.txt"), "LINKED");
  fs::create_symlink(file("real/in.txt"), file("in-link.txt"));
  fs::create_directory_symlink(file("real"), file("in-door"));
  for (const auto& linked : {file("in-link.txt"), file("in-door/in.txt")}) {
    auto r = run("read_file", bj::object{{"path", linked}});
    EXPECT_TRUE(r.is_error()) << linked;
    EXPECT_EQ(r.content, "Path '" + linked + "' is reached through a symbolic link, which is never followed");
    EXPECT_EQ(r.content.find("LINKED"), std::string::npos);
  }
  // Looks under the real path, where a read that followed either link would have been recorded.
  EXPECT_FALSE(read_at(file("real/in.txt")));

  auto c = ctx();
  // Within a scoped conversation the roots are not enough: "other.txt" lies in the same folder as
  // "r.txt" but is not among the input files, so it is refused.
  c.scope.scope_to_paths = true;
  c.scope.input_files = {file("r.txt")};
  EXPECT_FALSE(run("read_file", bj::object{{"path", file("r.txt")}}, c).is_error());
  zarvo_test::write_file(file("other.txt"), "o\n");
  EXPECT_TRUE(run("read_file", bj::object{{"path", file("other.txt")}}, c)
                  .content.starts_with("Path outside this conversation's scoped paths: "));
  // The folder itself is refused, with a message about working_dir and not about a missing "r.txt"
  // in it.
  EXPECT_EQ(run("read_file", bj::object{{"path", "r.txt"}, {"working_dir", outside.path.string()}}).content,
            "working_dir '" + outside.path.string() + "' is outside the Read Allowlist. ");
}

TEST_F(ReadFile, SummaryOfALargeResult) {
  const tools::read_file::ReadFileTool tool;
  EXPECT_EQ(tool.result_size_threshold(), 65536u);
  // The 48 bytes are 31 for the first line with its spaces and "\r\n", 9 for the second and 8 for
  // the third. Two line breaks make 3 lines, and the quoted start is trimmed of the spaces and the
  // "\r".
  EXPECT_EQ(tool.summarize("  File: /x (lines 1-2 of 2)  \r\n     1\ta\n     2\tb"),
            "Large file read stashed as a Handle (48 bytes, ~3 lines; starts: \"File: /x (lines 1-2 of "
            "2)\"). This is "
            "metadata, NOT the content — call `read_tool_result` with the `ref_id` to read it (use "
            "`head_bytes`/`tail_bytes` to slice).");
}

}  // namespace
}  // namespace zarvo_file_tools_test
