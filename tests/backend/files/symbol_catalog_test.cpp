// The symbol catalogue over HTTP with real source trees: skipped and hidden folders, links
// that are not followed, the size and count limits, and the refusals of the route.
#include "backend/files/fs_browser_support.hpp"

namespace zarvo_fs_browser_test {
namespace {

// Small source trees are written below root_, the symbols route is asked for some folders, and the
// listed files and symbols are checked. symbols builds the request members for call, while post
// takes a whole body, which lets the last test leave out the roots or blank them. paths reduces an
// answer to paths relative to root_ and also checks that each listed file has symbols, so every
// test using it covers that rule.
class SymbolCatalog : public FsBrowserSuite {
 protected:
  HttpAnswer symbols(const std::vector<std::string>& folders) const {
    std::string list;
    for (const auto& f : folders) list += (list.empty() ? "" : ",") + json_text(f);
    return call("symbols", "\"folders\":[" + list + "]");
  }
  std::vector<std::string> paths(const HttpAnswer& answer) const {
    std::vector<std::string> out;
    const auto body = json(answer);
    for (const auto& f : body.at("files").as_array()) {
      EXPECT_FALSE(f.at("symbols").as_array().empty());
      // Relies on each path starting with root_ and keeps the slash after it, as in
      // "/app/main.py".
      out.emplace_back(std::string(f.at("path").as_string()).substr(root_.size()));
    }
    return out;
  }
};

TEST_F(SymbolCatalog, SkipsToolFoldersHiddenEntriesAndLinks) {
  const std::string fn = "def run():\n    return 1\n";
  zarvo_test::write_file(file("app/main.py"), fn);
  zarvo_test::write_file(file("app/node_modules/dep/index.py"), fn);
  zarvo_test::write_file(file("app/target/gen.py"), fn);
  zarvo_test::write_file(file("app/Build/made.py"), fn);
  zarvo_test::write_file(file("app/.hidden/h.py"), fn);
  zarvo_test::write_file(file("app/.eslintrc.py"), fn);
  zarvo_test::write_file(file("app/notes.md"), "# Title\n");
  zarvo_test::write_file(file("app/SHOUT.PY"), fn);
  zarvo_test::write_file(file("app/empty.py"), "x = 1\n");
  // Padded to exactly 524288 bytes, and over.py to one more; only the first may be listed. The
  // padding is a Python comment, so it adds no symbol.
  zarvo_test::write_file(file("app/max.py"), fn + std::string(524288 - fn.size(), '#'));
  zarvo_test::write_file(file("app/over.py"), fn + std::string(524289 - fn.size(), '#'));
  const auto outside = fs::canonical(tmp_.path).string() + "/outside";
  zarvo_test::write_file(outside + "/secret.py", fn);
  // The outside folder is reached in two ways, through this link and by name in the request, and
  // neither may list secret.py.
  fs::create_directory_symlink(outside, file("app/door"));
  zarvo_test::write_file(file(".config/tool.py"), fn);

  // .config is hidden but listed because it is asked for by name, unlike app/.hidden met on the
  // walk. main.py is asked for twice, by its folder and as a file, and appears once.
  auto answer = symbols({file("app"), file(".config"), file("app/main.py"), outside, file("missing")});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Sorted by path across the requested folders: .config comes first though app was asked for
  // first, and "Build" precedes "main.py" because capitals sort lower.
  EXPECT_EQ(paths(answer), (std::vector<std::string>{"/.config/tool.py", "/app/Build/made.py", "/app/main.py",
                                                     "/app/max.py"}));
  const auto body = json(answer);
  const auto& symbol = body.at("files").as_array()[2].at("symbols").as_array()[0];
  EXPECT_EQ(symbol.at("name").as_string(), "run");
  EXPECT_EQ(symbol.at("start_line").as_int64(), 1);
}

TEST_F(SymbolCatalog, StopsAtTwoHundredFiles) {
  for (int i = 0; i < 300; ++i)
    zarvo_test::write_file(file("many/f" + std::to_string(1000 + i) + ".py"), "def f():\n    pass\n");
  auto answer = symbols({file("many")});
  auto listed = paths(answer);
  EXPECT_EQ(listed.size(), 200u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST_F(SymbolCatalog, StopsOpeningFoldersAfterFiveThousandSymbols) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += "def f" + std::to_string(i) + "():\n    pass\n";
  // Twelve folders of 500 functions make 6000. Each file has its own folder because the limit is
  // applied when folders are opened; ten of them give exactly 5000.
  for (int d = 0; d < 12; ++d) zarvo_test::write_file(file("big/d" + std::to_string(d) + "/m.py"), many);
  auto answer = symbols({file("big")});
  std::size_t total = 0;
  const auto body = json(answer);
  for (const auto& f : body.at("files").as_array()) total += f.at("symbols").as_array().size();
  EXPECT_EQ(total, 5000u);
}

TEST_F(SymbolCatalog, RefusalsOfTheRoute) {
  // A blank root counts as no root and gets the settings hint, whereas a request without "roots"
  // is malformed and gets 422.
  auto no_roots = post("symbols", "{\"roots\":[\"\"],\"folders\":[]}");
  EXPECT_EQ(message(no_roots),
            "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access.");
  EXPECT_EQ(post("symbols", "{\"folders\":[]}").status, 422);
  // With valid roots an empty folder list is no error.
  EXPECT_EQ(symbols({}).body, "{\"files\":[]}");
}

}  // namespace
}  // namespace zarvo_fs_browser_test
