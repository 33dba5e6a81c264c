// "update_markdown_frontmatter" through the registry: the rewritten block (key order, swap
// removal, the block rules, values that keep their kind), the refusals that leave the file
// as it was, and the staged change when the call requires approval.
#include <sys/stat.h>

#include "agent/tools/file_edits/markdown_frontmatter.hpp"
#include "file_tools_support.hpp"

namespace zarvo_file_tools_test {
namespace {

namespace fm = zarvo_backend::agent::tools::markdown_frontmatter;

// Adds the updating tool and the reading one, so that a test can check a rewritten block both as
// text and as parsed values.
class FrontmatterUpdate : public FileTools {
 protected:
  void SetUp() override {
    FileTools::SetUp();
    registry_.register_tool(std::make_unique<fm::UpdateMarkdownFrontmatterTool>());
    registry_.register_tool(std::make_unique<fm::ReadMarkdownFrontmatterTool>());
  }
  // With approval not required, the tool writes the file within the call and queues nothing. Tests
  // of the queued path use ctx() instead.
  ToolContext direct() const {
    auto c = ctx();
    c.require_approval = false;
    return c;
  }
  ToolResult update(const bj::object& args, const ToolContext& c) const {
    return run("update_markdown_frontmatter", args, c);
  }
  // Sorted because a directory iterator gives no fixed order. Comparing the whole listing reveals
  // a temporary file left beside a note.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FrontmatterUpdate, RewritesTheBlockInPlaceOfTheFile) {
  struct Case {
    // The text has a block only when its first line is the fence and a closing fence follows. With
    // "--- " (trailing space), an empty first line or no closing fence, the whole text counts as
    // body and a new block is put in front of it.
    std::string before;
    // Null here and in `remove` means that the argument is left out of the call.
    bj::value set;
    bj::value remove;
    // Line ends inside the block become plain line feeds, while the body keeps its own, such as
    // "line\r\n". A closing fence at the very end of the file gains a line feed. Comments in the
    // block are lost, and an emptied block is written as {}.
    std::string after;
    // An absent key that is asked for twice is listed twice. A key both set and removed appears in
    // both lists, but not in the block, since removal comes after setting.
    std::string keys;  // keys_removed, keys_requested_but_absent, keys_set as compact JSON
  };
  // In the first case "a" keeps its place after "z" with the new value, and "b", which was not
  // there, goes to the end. In the second, removing "a" from a, b, c moves the last entry into the
  // gap, which gives c, b; removing the last key, as in the third, moves nothing.
  const Case cases[] = {
      {"---\nz: 1\na: old\n---\nBody\n", bj::object{{"b", "x"}, {"a", "new"}}, nullptr,
       "---\nz: 1\na: new\nb: x\n---\nBody\n", R"([],[],["a","b"])"},
      {"---\na: 1\nb: 2\nc: 3\n---\n", nullptr, bj::array{"a"}, "---\nc: 3\nb: 2\n---\n", R"(["a"],[],[])"},
      {"---\na: 1\nb: 2\nc: 3\n---\n", nullptr, bj::array{"c", "zz"}, "---\na: 1\nb: 2\n---\n",
       R"(["c"],["zz"],[])"},
      {"---\n# kept? no\nk: v  # comment\n---\nB", nullptr, bj::array{"x", "x"}, "---\nk: v\n---\nB",
       R"([],["x","x"],[])"},
      {"---\nk: v\n---\nB", nullptr, bj::array{"k"}, "---\n{}\n---\nB", R"(["k"],[],[])"},
      {"---\nk: v\n---\n", bj::object{{"k", 2}}, bj::array{"k"}, "---\n{}\n---\n", R"(["k"],[],["k"])"},
      {"---\r\ntitle: x\r\n---\r\nline\r\n", bj::object{{"n", 1}}, nullptr,
       "---\ntitle: x\nn: 1\n---\nline\r\n", R"([],[],["n"])"},
      {"--- \nhello\n", bj::object{{"t", true}}, nullptr, "---\nt: true\n---\n--- \nhello\n",
       R"([],[],["t"])"},
      {"\n---\na: 1\n---\n", bj::object{{"t", false}}, nullptr, "---\nt: false\n---\n\n---\na: 1\n---\n",
       R"([],[],["t"])"},
      {"---\ntitle: x\n", bj::object{{"a", 1}}, nullptr, "---\na: 1\n---\n---\ntitle: x\n", R"([],[],["a"])"},
      {"---\nk: v\n---", bj::object{{"k", "w"}}, nullptr, "---\nk: w\n---\n", R"([],[],["k"])"},
      {"---\n~\n---\nB", bj::object{{"k", nullptr}}, nullptr, "---\nk: ~\n---\nB", R"([],[],["k"])"},
      // Only a string key matches: the number 1 stays and "1" is appended as a string.
      {"---\n1: num\n---\n", bj::object{{"1", "s"}}, nullptr, "---\n1: num\n\"1\": s\n---\n",
       R"([],[],["1"])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, so no earlier rewrite can affect it, and n ends as the number
    // of files expected in the folder.
    const auto path = file("note" + std::to_string(n++) + ".md");
    zarvo_test::write_file(path, c.before);
    bj::object args{{"path", path}};
    // An argument is added only when the case has one. An explicit null is a separate matter,
    // tried among the refusals.
    if (!c.set.is_null()) args["set"] = c.set;
    if (!c.remove.is_null()) args["remove"] = c.remove;
    auto r = update(args, direct());
    ASSERT_FALSE(r.is_error()) << c.before << ": " << r.content;
    EXPECT_EQ(zarvo_test::read_file(path), c.after) << c.before;
    auto o = object_of(r);
    EXPECT_EQ(bj::serialize(o.at("keys_removed")) + "," + bj::serialize(o.at("keys_requested_but_absent")) +
                  "," + bj::serialize(o.at("keys_set")),
              c.keys)
        << c.before;
    EXPECT_EQ(o.at("status"), "applied");
    EXPECT_EQ(o.at("path"), bj::value(path));
    // The reply's key order is part of what is checked, which comparing single fields would not
    // show.
    EXPECT_TRUE(r.content.starts_with(R"({"keys_removed":)")) << r.content;
  }
  // Nothing but the notes: no temporary file stays behind, and nothing was queued.
  EXPECT_EQ(entries().size(), static_cast<std::size_t>(n));
  EXPECT_FALSE(pending_of(file("note0.md")));
}

// Both the new values and those already in the block go through a write and a read. An untouched
// '01' has to stay a string just as a new "1" does.
TEST_F(FrontmatterUpdate, ValuesReadBackAsTheKindTheyWere) {
  const auto path = file("kinds.md");
  zarvo_test::write_file(path, "---\nq: '01'\nyes: 'true'\nnum: 7\nlist:\n  - a\n---\nbody\n");
  // Strings such as "1", "true" and "no" would change kind if written without quotes, and 1.0 must
  // not turn into an integer. "multi" holds a line of three dashes, which would close the block
  // early if it were written at the start of a line.
  bj::object set{{"s", "1"},
                 {"t", "true"},
                 {"n", nullptr},
                 {"f", 1.0},
                 {"big", 1e300},
                 {"neg", -5},
                 {"e", ""},
                 {"multi", "two\nlines: x\n---"},
                 {"arr", bj::array{1, "a", bj::array{}}},
                 {"obj", bj::object{{"y", 1}, {"x", "no"}, {"w", bj::object{}}}}};
  ASSERT_FALSE(update({{"path", path}, {"set", set}}, direct()).is_error());
  auto read = object_of(run("read_markdown_frontmatter", bj::object{{"path", path}}));
  // The reader lists keys in alphabetical order, nested ones too: "obj" was passed as y, x, w and
  // comes back as w, x, y. The order in the file therefore plays no part in this comparison.
  EXPECT_EQ(bj::serialize(read.at("frontmatter")),
            R"({"arr":[1,"a",[]],"big":1E300,"e":"","f":1E0,"list":["a"],"multi":"two\nlines: x\n---",)"
            R"("n":null,"neg":-5,"num":7,"obj":{"w":{},"x":"no","y":1},"q":"01","s":"1","t":"true",)"
            R"("yes":"true"})");
  // Checked on the raw text: the dashes inside "multi" did not cut the block short, and the body
  // is unchanged.
  EXPECT_TRUE(zarvo_test::read_file(path).ends_with("\n---\nbody\n"));
}

TEST_F(FrontmatterUpdate, RefusalsLeaveTheFileAsItWas) {
  const std::string text = "---\nk: v\n---\nbody\n";
  zarvo_test::write_file(file("n.md"), text);
  zarvo_test::write_file(file("list.md"), "---\n- a\n- b\n---\n");
  zarvo_test::write_file(file("bad.md"), "---\na: [1\n---\n");
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end. Nine bytes reach to the end of the closing fence, without its line feed.
  zarvo_test::write_file(file("bin.md"), std::string("---\n\0\n---\n", 9));
  // The byte E9 opens a three-byte sequence in UTF-8, but a line feed follows, so the text is
  // invalid.
  zarvo_test::write_file(file("latin.md"), "---\nk: \xe9\n---\n");
  // One byte over the limit of 262144 (256 * 1024); max.md below is exactly at it.
  zarvo_test::write_file(file("big.md"), std::string(262145, 'x'));
  zarvo_test::write_file(file("max.md"), std::string(262144, 'x'));
  fs::create_directories(file("dir.md"));
  const bj::object set{{"a", 1}};
  struct Case {
    bj::object args;
    std::string expected;  // the whole text, or its beginning when it ends in "…"
  };
  // The cases with faulty arguments name n.md, a note that could be updated, so the argument alone
  // causes the refusal. Null for both arguments, and empty containers for both, count as nothing
  // to do.
  const Case cases[] = {
      {{{"set", set}}, "Invalid input: missing 'path'"},
      {{{"path", 3}, {"set", set}}, "Invalid input: missing 'path'"},
      {{{"path", file("n.md")}, {"set", bj::array{}}},
       "Invalid input: 'set' must be a JSON object of key/value pairs"},
      {{{"path", file("n.md")}, {"remove", "k"}}, "Invalid input: 'remove' must be an array of key names"},
      {{{"path", file("n.md")}, {"remove", bj::array{"k", 1}}},
       "Invalid input: 'remove' entries must be strings"},
      {{{"path", file("n.md")}, {"set", nullptr}, {"remove", nullptr}},
       "Invalid input: Pass at least one of 'set' (non-empty object) or 'remove' (non-empty array) — there "
       "is "
       "nothing to do otherwise."},
      {{{"path", file("n.md")}, {"set", bj::object{}}, {"remove", bj::array{}}},
       "Invalid input: Pass at least one…"},
      {{{"path", file("gone.md")}, {"set", set}},
       "File does not exist: " + file("gone.md") + ". Use `write_file` to create new files."},
      {{{"path", file("no/such/x.md")}, {"set", set}},
       "File does not exist: " + file("no/such/x.md") + ". Use `write_file` to create new files."},
      {{{"path", file("dir.md")}, {"set", set}}, "Failed to read " + file("dir.md") + ": …"},
      {{{"path", file("big.md")}, {"set", set}}, "File too large: 262145 bytes (max 262144 bytes)."},
      {{{"path", file("bin.md")}, {"set", set}}, "File appears to be binary, not text: " + file("bin.md")},
      {{{"path", file("latin.md")}, {"set", set}},
       "Invalid input: Existing file is not valid UTF-8; refusing to rewrite."},
      {{{"path", file("list.md")}, {"set", set}},
       "Frontmatter in " + file("list.md") +
           " is not a YAML mapping; refusing to overwrite a non-key/value frontmatter block."},
      {{{"path", file("bad.md")}, {"set", set}}, "Failed to parse frontmatter in " + file("bad.md") + ": …"},
      {{{"path", "/etc/hosts"}, {"set", set}}, "Path is outside allowed write roots: /etc/hosts"},
  };
  for (const auto& c : cases) {
    auto r = update(c.args, direct());
    EXPECT_TRUE(r.is_error()) << bj::serialize(c.args);
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off the end. It stands for wording
    // that the test leaves open, such as the system's or the parser's message.
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(r.content.starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.content;
    else
      EXPECT_EQ(r.content, c.expected);
  }
  // n.md is the target of the argument cases above, so one comparison after the loop covers them
  // together.
  EXPECT_EQ(zarvo_test::read_file(file("n.md")), text);
  EXPECT_EQ(zarvo_test::read_file(file("list.md")), "---\n- a\n- b\n---\n");
  EXPECT_EQ(zarvo_test::read_file(file("big.md")), std::string(262145, 'x'));

  // Exactly 262144 bytes are read; the block is prepended.
  ASSERT_FALSE(update({{"path", "max.md"}, {"set", set}}, direct()).is_error())
      << "relative to the write root";
  // The limit applies to what is read, not to the result: the new block adds 13 bytes, and 262157
  // are written.
  EXPECT_EQ(zarvo_test::read_file(file("max.md")), "---\na: 1\n---\n" + std::string(262144, 'x'));

  // Without a write root the call is refused even for a note that exists and could be updated.
  auto none = direct();
  none.write_roots.clear();
  EXPECT_EQ(
      update({{"path", file("n.md")}, {"set", set}}, none).content,
      "No filesystem write roots are configured. Ask the user to enable write access for a directory in "
      "Settings → LLM → File access before retrying.");
  // The file is inside the write root throughout; the conversation's scope narrows that further.
  // Being limited to other.md as an input file shuts n.md out, and listing n.md in write_files
  // lets it in again.
  auto scoped = direct();
  scoped.scope.scope_to_paths = true;
  scoped.scope.input_files = {file("other.md")};
  EXPECT_EQ(update({{"path", file("n.md")}, {"set", set}}, scoped).content,
            "Path outside this conversation's writable paths: " + file("n.md") + ".");
  scoped.scope.write_files = {file("n.md")};
  EXPECT_FALSE(update({{"path", file("n.md")}, {"set", set}}, scoped).is_error());
}

// The YAML writer puts a flow-mapping key after a nested block where its reader cannot take
// it back; such a block is refused and the note keeps its text.
TEST_F(FrontmatterUpdate, ABlockThatWouldNotReadBackIsNotWritten) {
  const std::string text = "---\nauthors:\n  - name: a\n{}\n---\nbody\n";
  zarvo_test::write_file(file("keys.md"), text);
  // The key being set is harmless. What cannot be read back is already in the note, so the tool
  // has to check the whole new block and not just its own addition.
  auto r = update({{"path", file("keys.md")}, {"set", bj::object{{"x", 1}}}}, direct());
  ASSERT_TRUE(r.is_error());
  EXPECT_NE(r.content.find("the written block would not read back as the same mapping"), std::string::npos)
      << r.content;
  EXPECT_EQ(zarvo_test::read_file(file("keys.md")), text);

  // A value that ends in a carriage return would read back as a number once a line feed
  // follows it in the note.
  const std::string cr = "---\r\nk: 2\r\r\n---\r\nrest";
  zarvo_test::write_file(file("cr.md"), cr);
  r = update({{"path", file("cr.md")}, {"set", bj::object{{"x", 1}}}}, direct());
  ASSERT_TRUE(r.is_error());
  // The same refusal as above, reached through a value that changes kind instead of a block that
  // cannot be parsed.
  EXPECT_NE(r.content.find("the written block would not read back as the same mapping"), std::string::npos)
      << r.content;
  EXPECT_EQ(zarvo_test::read_file(file("cr.md")), cr);

  // The same block without the flow key is rewritten as before.
  zarvo_test::write_file(file("plain.md"), "---\nauthors:\n  - name: a\n---\nbody\n");
  ASSERT_FALSE(update({{"path", file("plain.md")}, {"set", bj::object{{"x", 1}}}}, direct()).is_error());
  EXPECT_EQ(zarvo_test::read_file(file("plain.md")), "---\nauthors:\n  - name: a\nx: 1\n---\nbody\n");
}

TEST_F(FrontmatterUpdate, AFileChangedWhileItWasUpdatedIsNotOverwritten) {
  const auto path = file("raced.md");
  zarvo_test::write_file(path, "---\na: 1\n---\nmine\n");
  // The hook runs once the new text is ready but before it replaces the file, which is where
  // another writer's change would otherwise be lost. It receives the path of the note.
  fm::set_before_replace_hook([&](std::string_view p) {
    EXPECT_EQ(p, path);
    zarvo_test::write_file(path, "---\na: 1\n---\ntheirs, written meanwhile\n");
  });
  auto r = update({{"path", path}, {"set", bj::object{{"b", 2}}}}, direct());
  // Cleared before the checks, so that the later update does not write the other text again. The
  // lambda also refers to locals of this test and must not outlive them.
  fm::set_before_replace_hook({});
  EXPECT_EQ(r.content, "Failed to write " + path +
                           ": the file changed on disk while its front matter was being updated; nothing was "
                           "written. Read it again and retry");
  EXPECT_EQ(zarvo_test::read_file(path), "---\na: 1\n---\ntheirs, written meanwhile\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"raced.md"}) << "the staged text was removed";
  // Without interference the same call goes through, keeping the file's mode.
  ::chmod(path.c_str(), 0640);
  ASSERT_FALSE(update({{"path", path}, {"set", bj::object{{"b", 2}}}}, direct()).is_error());
  // The retry starts from the file as it is now: "b" is added to the block and the other writer's
  // body stays.
  EXPECT_EQ(zarvo_test::read_file(path), "---\na: 1\nb: 2\n---\ntheirs, written meanwhile\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. They are compared because the
  // rewritten note must not fall back to default permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FrontmatterUpdate, UnderApprovalTheNewTextIsQueued) {
  const auto path = file("plan.md");
  const std::string text = "---\ntitle: Plan\n---\nbody\n";
  zarvo_test::write_file(path, text);
  // ctx() requires approval, so the same call that would write directly now stages a change and
  // reports its id.
  auto first = object_of(update({{"path", path}, {"set", bj::object{{"status", "draft"}}}}, ctx()));
  EXPECT_EQ(first.at("status"), "pending_approval");
  EXPECT_EQ(bj::serialize(first.at("keys_set")), R"(["status"])");
  EXPECT_EQ(zarvo_test::read_file(path), text) << "the file waits for the user";
  auto change_id = text_of(first, "pending_change_id");
  auto queued = change(change_id);
  EXPECT_EQ(queued.op, "write");
  EXPECT_EQ(queued.proposed_content, "---\ntitle: Plan\nstatus: draft\n---\nbody\n");
  // The change keeps the text that was on disk when it was queued, next to the proposed one.
  EXPECT_EQ(queued.previous_content, text);

  // A second update builds on the queued text and merges into the same change.
  auto second = object_of(update({{"path", path}, {"remove", bj::array{"title"}}}, ctx()));
  EXPECT_EQ(text_of(second, "pending_change_id"), change_id);
  EXPECT_EQ(second.at("merged_into_existing"), true);
  // "status" is only in the queued text and "title" only goes away in this call, so this result
  // needs both updates. Working from the file on disk would have lost "status".
  EXPECT_EQ(change(change_id).proposed_content, "---\nstatus: draft\n---\nbody\n");
  EXPECT_EQ(zarvo_test::read_file(path), text);
  EXPECT_EQ(entries(), std::vector<std::string>{"plan.md"});

  // With auto-approve the queued change is applied at once.
  auto applied = object_of(update({{"path", path}, {"set", bj::object{{"n", 2}}}}, ctx(true)));
  EXPECT_EQ(applied.at("status"), "applied");
  // The reply lists the keys of this call alone, though the applied change carries the two earlier
  // updates as well.
  EXPECT_EQ(bj::serialize(applied.at("keys_set")), R"(["n"])");
  EXPECT_EQ(text_of(applied, "pending_change_id"), change_id);
  EXPECT_EQ(change(change_id).status, "applied");
  // Asks for three fields by name and compares only the end of the file, so anything else that
  // applying puts into the block does not matter. "title" was removed while queued and is reported
  // as missing.
  auto read = object_of(run("read_markdown_frontmatter",
                            bj::object{{"path", path}, {"fields", bj::array{"n", "title", "status"}}}));
  EXPECT_EQ(bj::serialize(read.at("frontmatter")), R"({"n":2,"status":"draft"})");
  EXPECT_EQ(bj::serialize(read.at("missing_fields")), R"(["title"])");
  EXPECT_TRUE(zarvo_test::read_file(path).ends_with("---\nbody\n"));
}

TEST_F(FrontmatterUpdate, UnderApprovalAQueuedWriteIsTheBase) {
  const auto path = file("w.md");
  zarvo_test::write_file(path, "---\na: 1\n---\nold\n");
  // The queued text differs from the file in its body, so the result tells which of the two the
  // update started from.
  auto written =
      object_of(run("write_file", bj::object{{"path", path}, {"content", "---\na: 1\n---\nnew body\n"}}));
  auto updated = object_of(update({{"path", path}, {"set", bj::object{{"b", 2}}}}, ctx()));
  // The update joins the change made by write_file; a change does not belong to one tool.
  EXPECT_EQ(updated.at("pending_change_id"), written.at("pending_change_id"));
  // "new body" comes from the queued write and "b" from the update; the file on disk still says
  // "old".
  EXPECT_EQ(change(text_of(updated, "pending_change_id")).proposed_content,
            "---\na: 1\nb: 2\n---\nnew body\n");
}

}  // namespace
}  // namespace zarvo_file_tools_test
