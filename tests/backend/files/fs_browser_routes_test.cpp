// The file browser over HTTP with real files: listing order and limits, read windows and
// caps, writes through a staged sibling, exclusive creation, moves that never replace,
// links that lead out of the roots, FIFOs, long and quoted names, and cloud mode.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "backend/files/fs_browser_support.hpp"
#include "llm/remote.hpp"
#include "services/review/fs_ripple_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_fs_browser_test {
namespace {

// Shorthands over the shared suite: call takes the members of a body without braces, while post
// takes a complete body. Tests that need unusual roots therefore use post.
class FsBrowserRoutes : public FsBrowserSuite {
 protected:
  std::vector<std::string> names(const HttpAnswer& answer) const {
    std::vector<std::string> out;
    // Kept in a local because the loop refers to an array inside it.
    const auto body = json(answer);
    for (const auto& e : body.at("entries").as_array()) out.emplace_back(e.at("name").as_string());
    return out;
  }
  // The window is raw JSON text appended after the path, so it must begin with a comma, as in
  // ,"offset":2.
  HttpAnswer read(const std::string& path, const std::string& window = "") const {
    return call("read", "\"path\":" + json_text(path) + window);
  }
  // Names in the root holding `needle`.
  int staged_left(const std::string& needle = ".zarvo-") const {
    int n = 0;
    // Looks only at the root's direct entries. That is enough for targets lying in the root
    // itself, since a staged file is a sibling of its target.
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().find(needle) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(FsBrowserRoutes, ListingPutsFoldersFirstThenNamesInByteOrder) {
  zarvo_test::write_file(file("b.txt"), "bb");
  zarvo_test::write_file(file("C.txt"), "c");
  zarvo_test::write_file(file(".env"), "x");
  fs::create_directories(file("z"));
  auto answer = call("list", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The folder "z" leads although its name sorts last. Among the files 'C' (0x43) comes before 'b'
  // (0x62), which an order ignoring case would reverse. The hidden .env is left out here and from
  // the total of 3.
  EXPECT_EQ(names(answer), (std::vector<std::string>{"z", "C.txt", "b.txt"}));
  const auto body = json(answer);
  EXPECT_EQ(body.at("path").as_string(), root_);
  EXPECT_EQ(body.at("total_entries").as_int64(), 3);
  EXPECT_FALSE(body.at("truncated").as_bool());
  const auto& folder = body.at("entries").as_array()[0].as_object();
  EXPECT_TRUE(folder.at("is_dir").as_bool());
  EXPECT_TRUE(folder.at("size").is_null());
  const auto& b = body.at("entries").as_array()[2].as_object();
  EXPECT_EQ(b.at("path").as_string(), file("b.txt"));
  EXPECT_EQ(b.at("size").as_int64(), 2);

  auto hidden = call("list", "\"include_hidden\":true");
  // Hidden names are sorted in with the rest: '.' is 0x2e, so .env precedes "C.txt" but still
  // follows the folder.
  EXPECT_EQ(names(hidden), (std::vector<std::string>{"z", ".env", "C.txt", "b.txt"}));

  // An empty path and an empty root string: the first root is listed, and only it is echoed.
  auto echoed = post("list", "{\"path\":\"\",\"roots\":[\"\"," + json_text(root_) + "]}");
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  EXPECT_EQ(json(echoed).at("path").as_string(), root_);
  EXPECT_EQ(json(echoed).at("roots").as_array().size(), 1u);
}

TEST_F(FsBrowserRoutes, ListingLimitsAreClampedAndCountEverything) {
  fs::create_directories(file("many"));
  // 2001 is one more than the largest page, so each limit tried below truncates the listing.
  for (int i = 0; i < 2001; ++i) zarvo_test::write_file(file("many/f" + std::to_string(i)), "");
  const std::string path = "\"path\":" + json_text(file("many"));
  struct Case {
    std::string limit;
    std::size_t kept;
  };
  // A limit of 0 is raised to 1 and 5000 is lowered to 2000. An absent limit and an explicit null
  // both mean 500.
  for (const auto& c : std::vector<Case>{
           {",\"limit\":0", 1}, {",\"limit\":5000", 2000}, {"", 500}, {",\"limit\":null", 500}}) {
    auto answer = call("list", path + c.limit);
    ASSERT_EQ(answer.status, 200) << c.limit << answer.body;
    EXPECT_EQ(json(answer).at("entries").as_array().size(), c.kept) << c.limit;
    // The total is the number of entries in the folder, not the number returned.
    EXPECT_EQ(json(answer).at("total_entries").as_int64(), 2001) << c.limit;
    EXPECT_TRUE(json(answer).at("truncated").as_bool()) << c.limit;
  }
}

TEST_F(FsBrowserRoutes, LinksAreListedAsThemselvesAndCannotLeadOutOfTheRoots) {
  // This folder lies beside the root, so links inside the root can point to it and "..", taken
  // from the root, reaches it.
  const auto outside = fs::canonical(tmp_.path).string() + "/outside";
  fs::create_directories(outside);
  zarvo_test::write_file(outside + "/secret.txt", "secret");
  fs::create_directory_symlink(outside, file("door"));
  fs::create_symlink(outside + "/secret.txt", file("secret-link"));

  auto listing = call("list", "");
  ASSERT_EQ(listing.status, 200);
  const auto listed = json(listing);
  for (const auto& e : listed.at("entries").as_array()) {
    // The link to a folder is not shown as a folder, and both links have a size, so the entries
    // describe the links and not what they point at.
    EXPECT_FALSE(e.at("is_dir").as_bool()) << e.at("name").as_string();
    EXPECT_FALSE(e.at("size").is_null());
  }
  // A link is never followed below a root, wherever it leads: as the last name or on the way.
  const std::string refused = "Path outside allowed roots: ";
  const std::string link = "Symbolic links are not followed: ";
  auto list_door = call("list", "\"path\":" + json_text(file("door")));
  EXPECT_EQ(list_door.status, 400);
  EXPECT_EQ(message(list_door), link + file("door"));
  EXPECT_EQ(message(read(file("secret-link"))), link + file("secret-link"));
  // The link is in the middle of this path, and the message quotes the whole requested path.
  EXPECT_EQ(message(read(file("door/secret.txt"))), link + file("door/secret.txt"));
  EXPECT_EQ(read(file("door/secret.txt")).status, 400);
  auto write = call("write", "\"path\":" + json_text(file("secret-link")) + ",\"content\":\"x\"");
  EXPECT_EQ(message(write), link + file("secret-link"));
  auto create = call("create_file", "\"path\":" + json_text(file("door/new.txt")) + ",\"content\":\"x\"");
  // For a creation the parent folder is what gets checked, so the message names the link "door"
  // and not the new file below it.
  EXPECT_EQ(message(create), link + file("door"));
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  for (const auto& route : {"delete", "move"}) {
    // The two routes take different members, but both refuse the source by its full path. The
    // move's destination is a plain name inside the root, so only the source can be the cause.
    auto answer = call(route, std::string(route) == "delete"
                                  ? "\"path\":" + json_text(file("door/secret.txt")) + ",\"permanent\":true"
                                  : "\"from_path\":" + json_text(file("door/secret.txt")) +
                                        ",\"to_path\":" + json_text(file("taken-out.txt")));
    EXPECT_EQ(message(answer), link + file("door/secret.txt")) << route;
  }
  // No link is involved here. The ".." is resolved before the check against the roots, so the
  // refusal quotes the resolved path and not the text that was sent.
  auto dotdot = read(root_ + "/../outside/secret.txt");
  EXPECT_EQ(message(dotdot), refused + outside + "/secret.txt");
  EXPECT_EQ(zarvo_test::read_file(outside + "/secret.txt"), "secret");

  // A root naming folder r does not hold its sibling rx; a root given with a trailing slash
  // or through a link still holds what lies below it.
  fs::create_directories(root_ + "x");
  zarvo_test::write_file(root_ + "x/f.txt", "f");
  EXPECT_EQ(message(read(root_ + "x/f.txt")), refused + root_ + "x/f.txt");
  zarvo_test::write_file(file("in.txt"), "in");
  fs::create_directory_symlink(root_, fs::canonical(tmp_.path) / "root-link");
  // The requested path is the canonical one in both rounds and only the spelling of the root
  // changes, so roots must be brought to the same form before they are compared.
  for (const auto& root : {root_ + "/", fs::canonical(tmp_.path).string() + "/root-link"}) {
    auto answer =
        post("read", "{\"path\":" + json_text(file("in.txt")) + ",\"roots\":[" + json_text(root) + "]}");
    EXPECT_EQ(answer.status, 200) << root << answer.body;
  }
}

TEST_F(FsBrowserRoutes, FrameRefusalsQuoteTheRequestedOrTheCanonicalText) {
  zarvo_test::write_file(file("a.txt"), "a");
  struct Case {
    std::string route;
    std::string body;
    int status;
    std::string message;
  };
  const std::string roots = ",\"roots\":[" + json_text(root_) + "]";
  // A path that does not exist is quoted as requested, while one that exists is quoted in
  // canonical form: "/./a.txt" comes back as "/a.txt". Using a file as a folder, as in a.txt/x, is
  // not a plain "not found" and ends as a general 500. The strings with a NUL byte are built with
  // an explicit length, because a literal alone would end at that byte.
  std::vector<Case> cases = {
      {"list", "{\"roots\":[]}", 400,
       "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access."},
      {"read", "{\"path\":\"x\",\"roots\":[\"\"]}", 400,
       "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access."},
      {"list", "{\"path\":" + json_text(file("nope")) + roots + "}", 400,
       "Directory not found: " + file("nope")},
      {"list", "{\"path\":" + json_text(root_ + "/./a.txt") + roots + "}", 400,
       "Path is not a directory: " + file("a.txt")},
      {"read", "{\"path\":" + json_text(file("nope")) + roots + "}", 400, "File not found: " + file("nope")},
      {"read", "{\"path\":" + json_text(root_) + roots + "}", 400,
       "Path is a directory, not a file: " + root_},
      {"write", "{\"path\":" + json_text(file("nope")) + ",\"content\":\"x\"" + roots + "}", 400,
       "File not found: " + file("nope")},
      {"read", "{\"path\":" + json_text(file("a.txt/x")) + roots + "}", 500, "An internal error occurred"},
      {"read", "{\"path\":" + json_text(file("a.txt") + std::string("\0b", 2)) + roots + "}", 400,
       "Cannot access " + file("a.txt") + std::string("\0b", 2) +
           ": file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.route << " " << c.body << " " << answer.body;
    EXPECT_EQ(message(answer), c.message) << c.route << " " << c.body;
  }
  // The body extractor refuses a missing member before anything else.
  EXPECT_EQ(post("read", "{\"roots\":[]}").status, 422);
}

TEST_F(FsBrowserRoutes, ReadWindowsFollowTheLineModel) {
  zarvo_test::write_file(file("abc.txt"), "a\nb\nc");
  zarvo_test::write_file(file("empty.txt"), "");
  // The offset, limit and total here are the values in the answer, not those requested: the first
  // line used, the number of lines returned, and the lines in the file.
  struct Case {
    std::string file;
    std::string window;
    std::string content;
    std::uint64_t offset, limit, total;
    bool truncated;
  };
  const std::string huge = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // Lines count from 1, and an offset of 0 is read as 1. Offset 9 in a file of three lines is
  // brought back to 4, one past the end, with nothing returned and nothing truncated. A limit of 0
  // gives one line. The largest 64-bit limit with offset 2 must still return two lines, which an
  // unchecked sum of the two would break by wrapping to a small number.
  std::vector<Case> cases = {
      {"abc.txt", ",\"offset\":2,\"limit\":1", "b\n", 2, 1, 3, true},
      {"abc.txt", ",\"offset\":3", "c", 3, 1, 3, false},
      {"abc.txt", ",\"offset\":0,\"limit\":1", "a\n", 1, 1, 3, true},
      {"abc.txt", ",\"offset\":1,\"limit\":1", "a\n", 1, 1, 3, true},
      {"abc.txt", ",\"offset\":9", "", 4, 0, 3, false},
      {"abc.txt", ",\"offset\":2,\"limit\":" + huge, "b\nc", 2, 2, 3, false},
      {"abc.txt", ",\"limit\":0", "a\n", 1, 1, 3, true},
      {"abc.txt", "", "a\nb\nc", 1, 3, 3, false},
      {"empty.txt", "", "", 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto answer = read(file(c.file), c.window);
    ASSERT_EQ(answer.status, 200) << c.window << answer.body;
    const auto body = json(answer);
    EXPECT_EQ(body.at("content").as_string(), c.content) << c.window;
    // to_number converts whichever integer kind the parser chose; small positive numbers are
    // parsed as signed, so as_uint64 would fail on them.
    EXPECT_EQ(body.at("offset").to_number<std::uint64_t>(), c.offset) << c.window;
    EXPECT_EQ(body.at("limit").to_number<std::uint64_t>(), c.limit) << c.window;
    EXPECT_EQ(body.at("total_lines").to_number<std::uint64_t>(), c.total) << c.window;
    EXPECT_EQ(body.at("truncated").as_bool(), c.truncated) << c.window;
  }
}

TEST_F(FsBrowserRoutes, ReadCapsTheFileAndProbesForBinary) {
  // Exactly the cap is readable; the next file is one byte over.
  zarvo_test::write_file(file("max.txt"), std::string(262144, 'x'));
  zarvo_test::write_file(file("over.txt"), std::string(262145, 'x'));
  auto max = read(file("max.txt"));
  ASSERT_EQ(max.status, 200);
  EXPECT_EQ(json(max).at("size").as_int64(), 262144);
  // The cap applies to the size of the file, so asking for a single line is refused just as a full
  // read is.
  for (const std::string window : {"", ",\"offset\":1,\"limit\":1"}) {
    auto over = read(file("over.txt"), window);
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(message(over), "File too large: 262145 bytes (max 262144 bytes). Use offset/limit to page.");
  }
  // The length is given because the text holds a NUL byte, which is what marks the file as binary.
  zarvo_test::write_file(file("bin"), std::string("ab\0cd", 5));
  EXPECT_EQ(message(read(file("bin"))), "File appears to be binary: " + file("bin"));
  // The NUL sits at index 4096, right behind the first 4096 bytes. The file is still read, so the
  // probe covers only the beginning.
  zarvo_test::write_file(file("late-zero"), std::string(4096, 'a') + std::string("\0", 1));
  EXPECT_EQ(read(file("late-zero")).status, 200);
  // A lone 0xe9 is not valid UTF-8. It does not make the file binary; it is replaced by U+FFFD,
  // the bytes ef bf bd, so the content returned can differ from the bytes on disk.
  zarvo_test::write_file(file("latin1"), "caf\xe9\n");
  EXPECT_EQ(json(read(file("latin1"))).at("content").as_string(), "caf\xef\xbf\xbd\n");
}

TEST_F(FsBrowserRoutes, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here.
  // An ordinary open in the route would therefore hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  auto answer = read(file("pipe"));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message(answer), "Not a regular file: " + file("pipe"));
  auto write = call("write", "\"path\":" + json_text(file("pipe")) + ",\"content\":\"x\"");
  EXPECT_EQ(message(write), "Not a regular file: " + file("pipe"));
  auto listing = call("list", "");
  ASSERT_EQ(listing.status, 200);
  // The FIFO is still listed; only reading and writing it are refused.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"pipe"}));
}

TEST_F(FsBrowserRoutes, WriteReplacesTheFileWholeAndLeavesNoStagedSibling) {
  zarvo_test::write_file(file("notes.md"), "old\n");
  ::chmod(file("notes.md").c_str(), 0640);
  auto answer = call("write", "\"path\":" + json_text(file("notes.md")) + ",\"content\":\"one\\ntwo\\n\"");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer is compared as text, so the order of its members counts too. "one\ntwo\n" has 8
  // bytes and 2 lines.
  EXPECT_EQ(answer.body, "{\"path\":" + json_text(file("notes.md")) +
                             ",\"size\":8,\"total_lines\":2,\"version\":\"sha256:"
                             "c3f9c8c283a2b1f2f1896f27a01cbe3cddc0c9d93f752e4639035a0f5b36f6e8\"}");
  EXPECT_EQ(zarvo_test::read_file(file("notes.md")), "one\ntwo\n");
  struct stat st {};
  ::stat(file("notes.md").c_str(), &st);
  // Replacing a file by a staged one brings in a new file with its own mode, so the old 0640 has
  // to be carried over. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(staged_left(), 0);

  // Empty content is a valid write and has 0 lines, matching how an empty file is read.
  auto empty = call("write", "\"path\":" + json_text(file("notes.md")) + ",\"content\":\"\"");
  EXPECT_EQ(json(empty).at("size").as_int64(), 0);
  EXPECT_EQ(json(empty).at("total_lines").as_int64(), 0);

  // Exactly the cap is written; one byte more is refused before the target is looked at.
  auto max = call("write", "\"path\":" + json_text(file("notes.md")) +
                               ",\"content\":" + json_text(std::string(262144, 'y')));
  EXPECT_EQ(max.status, 200);
  // The target does not exist either, so a size message in place of "File not found" shows which
  // check comes first.
  auto over = call("write", "\"path\":" + json_text(file("missing")) +
                                ",\"content\":" + json_text(std::string(262145, 'y')));
  EXPECT_EQ(message(over), "Content too large: 262145 bytes (max 262144 bytes).");

  // Through a link, even one to a file inside the root: refused, both left as they were.
  zarvo_test::write_file(file("real.txt"), "r");
  fs::create_symlink(file("real.txt"), file("alias.txt"));
  auto linked = call("write", "\"path\":" + json_text(file("alias.txt")) + ",\"content\":\"via link\"");
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(message(linked), "Symbolic links are not followed: " + file("alias.txt"));
  // Checked at the link's target: a refusal that came after the write would show here.
  EXPECT_EQ(zarvo_test::read_file(file("real.txt")), "r");
  EXPECT_TRUE(fs::is_symlink(file("alias.txt")));
  EXPECT_EQ(staged_left(), 0);
}

TEST_F(FsBrowserRoutes, LongAndQuotedNamesWorkEverywhere) {
  // 255 bytes is the longest file name common Linux file systems accept. A staged name made by
  // adding to the target's name would be too long for it, so the longest names show that staging
  // does not depend on the target's length. The last name holds quotes, a blank and brackets.
  for (const std::string& name : {std::string(200, 'n'), std::string(250, 'l'), std::string(255, 'm'),
                                 std::string("it's \"quoted\" [x].md")}) {
    auto created = call("create_file", "\"path\":" + json_text(file(name)) + ",\"content\":\"1\"");
    ASSERT_EQ(created.status, 200) << name << created.body;
    auto written = call("write", "\"path\":" + json_text(file(name)) + ",\"content\":\"2\\n\"");
    ASSERT_EQ(written.status, 200) << name << written.body;
    EXPECT_EQ(json(read(file(name))).at("content").as_string(), "2\n");
    // Cutting to 200 characters before adding "d-" keeps the new name within the limit. The four
    // results start with different letters, so no move meets the file left by an earlier round.
    auto moved = call("move", "\"from_path\":" + json_text(file(name)) +
                                  ",\"to_path\":" + json_text(file("d-" + name.substr(0, 200))));
    ASSERT_EQ(moved.status, 200) << name << moved.body;
    EXPECT_EQ(zarvo_test::read_file(file("d-" + name.substr(0, 200))), "2\n");
    EXPECT_EQ(staged_left(), 0) << name;
  }
  auto listing = call("list", "");
  // One moved file per round and nothing else: the old names are gone.
  EXPECT_EQ(json(listing).at("total_entries").as_int64(), 4);
}

TEST_F(FsBrowserRoutes, CreationIsExclusiveAndNeverMakesParents) {
  zarvo_test::write_file(file("taken.txt"), "mine");
  fs::create_directories(file("folder"));
  struct Case {
    std::string route;
    std::string path;
    std::string message;
  };
  // An existing file and an existing folder both block a name. A missing parent is reported by the
  // parent's path, also when several levels are missing. An empty path has no parent, and a path
  // ending in ".." has no name to create. For the file outside the root the message names its
  // folder, since the parent is what is checked against the roots.
  std::vector<Case> cases = {
      {"create_file", file("taken.txt"), "A file already exists at " + file("taken.txt") + "."},
      {"create_file", file("folder"), "A file already exists at " + file("folder") + "."},
      {"create_folder", file("taken.txt"), "A file or folder already exists at " + file("taken.txt") + "."},
      {"create_file", file("no/such/x.txt"),
       "Parent directory not found (" + file("no/such") + "): No such file or directory (os error 2)"},
      {"create_folder", file("no/x"),
       "Parent directory not found (" + file("no") + "): No such file or directory (os error 2)"},
      {"create_file", "", "Path has no parent: "},
      {"create_folder", "/", "A file or folder already exists at /."},
      {"create_file", file("taken.txt/.."), "Path has no filename: " + file("taken.txt/..")},
      {"create_folder", file("taken.txt/.."), "Path has no name: " + file("taken.txt/..")},
      {"create_file", fs::canonical(tmp_.path).string() + "/out.txt",
       "Path outside allowed roots: " + fs::canonical(tmp_.path).string()},
  };
  for (const auto& c : cases) {
    auto answer = call(c.route, "\"path\":" + json_text(c.path) + ",\"content\":\"new\"");
    EXPECT_EQ(answer.status, 400) << c.route << " " << c.path << answer.body;
    EXPECT_EQ(message(answer), c.message) << c.route << " " << c.path;
  }
  EXPECT_EQ(zarvo_test::read_file(file("taken.txt")), "mine");
  // Two cases asked for something below "no", and neither may have made it on the way.
  EXPECT_FALSE(fs::exists(file("no")));
  EXPECT_FALSE(fs::exists(fs::canonical(tmp_.path) / "out.txt"));

  // A dangling link takes its name: nothing is created at its target.
  fs::create_symlink(file("target-of-link.txt"), file("dangling"));
  auto dangling = call("create_file", "\"path\":" + json_text(file("dangling")) + ",\"content\":\"x\"");
  EXPECT_EQ(dangling.status, 400);
  EXPECT_EQ(message(dangling), "A file already exists at " + file("dangling") + ".");
  EXPECT_FALSE(fs::exists(file("target-of-link.txt")));

  auto made = call("create_file", "\"path\":" + json_text(file("folder/new.txt")) + ",\"content\":\"n\"");
  // The folder exists beforehand, so this is the plain case that must succeed once the refusals
  // are done.
  EXPECT_EQ(made.body, "{\"path\":" + json_text(file("folder/new.txt")) + ",\"is_dir\":false}");
  // The "." in the request is gone from the path in the answer.
  auto folder = call("create_folder", "\"path\":" + json_text(root_ + "/folder/./sub"));
  EXPECT_EQ(folder.body, "{\"path\":" + json_text(file("folder/sub")) + ",\"is_dir\":true}");
  EXPECT_TRUE(fs::is_directory(file("folder/sub")));
}

// The refused moves come first and share the same files, so each case relies on the ones before it
// having moved nothing.
TEST_F(FsBrowserRoutes, MovesNeverReplaceAndStayInsideTheRoots) {
  zarvo_test::write_file(file("a.txt"), "a");
  zarvo_test::write_file(file("b.txt"), "b");
  fs::create_directories(file("dir/inner"));
  const auto outside = fs::canonical(tmp_.path).string();
  zarvo_test::write_file(outside + "/outside.txt", "o");
  auto move = [&](const std::string& from, const std::string& to) {
    return call("move", "\"from_path\":" + json_text(from) + ",\"to_path\":" + json_text(to));
  };
  struct Case {
    std::string from, to;
    int status;
    std::string message;
  };
  // Naming an existing folder as the destination does not move the file into it; it is a taken
  // name like any other. A destination outside the root is reported by its parent, a source by its
  // own path. Moving a folder below itself passes the path checks and fails only at the rename,
  // hence the general 500.
  std::vector<Case> cases = {
      {file("a.txt"), file("b.txt"), 400, "Destination already exists: " + file("b.txt")},
      {file("a.txt"), file("dir"), 400, "Destination already exists: " + file("dir")},
      {file("nope"), file("c.txt"), 400, "Source not found: " + file("nope")},
      {file("a.txt"), file("no/c.txt"), 400,
       "Destination parent not found (" + file("no") + "): No such file or directory (os error 2)"},
      {file("a.txt"), outside + "/moved.txt", 400, "Destination outside allowed roots: " + outside},
      {outside + "/outside.txt", file("in.txt"), 400,
       "Source outside allowed roots: " + outside + "/outside.txt"},
      {root_, file("x"), 400, "Cannot move an allowed root: " + root_},
      {file("dir"), file("dir/inner/dir"), 500, "An internal error occurred"},
  };
  for (const auto& c : cases) {
    auto answer = move(c.from, c.to);
    EXPECT_EQ(answer.status, c.status) << c.from << " -> " << c.to << answer.body;
    EXPECT_EQ(message(answer), c.message) << c.from << " -> " << c.to;
  }
  // Both files still hold their own text, so the move onto b.txt replaced nothing.
  EXPECT_EQ(zarvo_test::read_file(file("a.txt")), "a");
  EXPECT_EQ(zarvo_test::read_file(file("b.txt")), "b");
  EXPECT_TRUE(fs::is_directory(file("dir/inner")));
  EXPECT_TRUE(fs::exists(outside + "/outside.txt"));

  // A link named as the source is refused: neither it nor the item it points at moves.
  fs::create_symlink(file("a.txt"), file("a-link"));
  auto moved = move(file("a-link"), file("renamed.txt"));
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(message(moved), "Symbolic links are not followed: " + file("a-link"));
  EXPECT_EQ(zarvo_test::read_file(file("a.txt")), "a");
  EXPECT_FALSE(fs::exists(file("renamed.txt")));
  EXPECT_TRUE(fs::is_symlink(file("a-link")));
}

TEST_F(FsBrowserRoutes, AMovedFolderFailsThePendingChangesBelowIt) {
  namespace pending = zarvo_backend::services::pending_filesystem_change_service;
  fs::create_directories(file("proj/src"));
  zarvo_test::write_file(file("proj/src/main.c"), "int main;\n");
  // Queues a write without carrying it out and returns its id. The previous content is given only
  // for a path that exists, so "other.txt" is proposed as a new file.
  auto propose = [&](const std::string& path) {
    pending::WriteProposal p;
    p.path = path;
    p.proposed_content = "changed\n";
    if (fs::exists(path)) p.previous_content = zarvo_test::read_file(path);
    p.source_type = "agent";
    return pending::enqueue_write(pool(), user_, p).change_id;
  };
  // Three relations to the folder about to move: a file below it, the folder's own path, and a
  // path beside it. Only the last may stay pending.
  const auto below = propose(file("proj/src/main.c"));
  const auto exact = propose(file("proj"));
  const auto elsewhere = propose(file("other.txt"));

  auto answer =
      call("move", "\"from_path\":" + json_text(file("proj")) + ",\"to_path\":" + json_text(file("proj2")));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(json(answer).at("is_dir").as_bool());
  auto state_of = [&](const Uuid& id) {
    // COALESCE turns a missing reason into empty text, so it can be read as a string and a pending
    // change reads as "pending|".
    auto rows = pool().exec(
        "SELECT status, COALESCE(failure_reason, '') FROM pending_filesystem_changes WHERE change_id = $1",
        {pg::uuid(id)});
    return rows.one().get<std::string>(0) + "|" + rows.one().get<std::string>(1);
  };
  // The reason tells the two apart: a change below the folder lost its parent, while the one
  // naming the folder lost its own target.
  EXPECT_EQ(state_of(below), "failed|Parent directory was changed before approval");
  EXPECT_EQ(state_of(exact), "failed|Target path was changed before approval");
  EXPECT_EQ(state_of(elsewhere), "pending|");
}

TEST_F(FsBrowserRoutes, CloudModeRefusesEveryRouteBeforeLookingAtTheBody) {
  auto state = zarvo_auth_test::state_on(shared_pool());
  // A state with a gateway is started in place of the suite's usual one, so the requests below
  // meet a server in cloud mode.
  state.gateway = zarvo_backend::llm::remote::GatewayClient::make("http://127.0.0.1:9", "token");
  start(std::move(state), true);
  for (const std::string route :
       {"list", "read", "write", "create_file", "create_folder", "move", "delete"}) {
    // One body carries the members of all seven routes, so none is refused for a missing one. Its
    // roots are empty, which outside cloud mode gives the message about unconfigured roots;
    // getting the cloud message instead shows that the mode is checked first.
    auto answer =
        post(route, "{\"path\":\"/\",\"content\":\"\",\"from_path\":\"/\",\"to_path\":\"/x\",\"roots\":[]}");
    EXPECT_EQ(answer.status, 400) << route;
    EXPECT_EQ(message(answer), "Filesystem browsing is disabled in cloud mode.") << route;
  }
}

}  // namespace
}  // namespace zarvo_fs_browser_test
