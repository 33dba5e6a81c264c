// Every reader of a user's folder against a link at each place of a path: the first folder
// below the root, a folder in the middle, the last name (leading out of the root, or to a file
// beside it), and a folder swapped for a link after a first read. Real files in a temporary folder, the file
// routes over HTTP (browse, the UID index, the symbol catalogue, the referencing rows, the watch socket) and
// the skill and RAG readers: a link is never followed and the outside file's bytes never come back.
#include <functional>

#include "backend/files/fs_browser_support.hpp"
#include "services/agent_config/skill_folder_service.hpp"
#include "services/retrieval/rag_folder_walk.hpp"

namespace zarvo_fs_browser_test {
namespace {

namespace skills = zarvo_backend::services::skill_folder_service;
namespace rag_walk = zarvo_backend::services::rag_folder_walk;

enum class LinkAt { None, FirstFolder, Middle, LastName, LastNameInside, SwappedAfterARead };

// What a reader got back: every text that came out of it, and whether it refused.
struct Got {
  std::string seen;
  bool refused = false;
};

class LinkReaders;

struct Reader {
  const char* name;
  std::function<Got(LinkReaders&)> read;
  bool refuses;  // a link anywhere answers a refusal (the walkers pass it over instead)
};

class LinkReaders : public FsBrowserSuite {
 protected:
  static std::vector<Reader> readers();
  // root/sub/deep holds a.md (a UID), a.py (a symbol) and SKILL.md, all saying INSIDE; the
  // outside folder holds the same names saying SECRET, and one file more.
  void plant(LinkAt at) {
    outside_ = fs::canonical(tmp_.path).string() + "/elsewhere";
    for (const auto& [top, word] : {std::pair{root_, std::string("INSIDE")}, {outside_, "SECRET"}}) {
      const auto lower = word == "INSIDE" ? std::string("inside") : std::string("secret");
      zarvo_test::write_file(top + "/sub/deep/a.md", "---\nuid: " + word + "\n---\n" + word + "\n");
      zarvo_test::write_file(top + "/sub/deep/a.py", "def " + lower + "_fn():\n    return 1\n");
      zarvo_test::write_file(top + "/sub/deep/SKILL.md", "---\ndescription: " + word + "\n---\n" + word);
    }
    zarvo_test::write_file(outside_ + "/sub/deep/SECRET-only.txt", "SECRET");
    auto swap = [this](const std::string& real, const std::string& target) {
      park(real);
      fs::create_symlink(target, real);
    };
    if (at == LinkAt::FirstFolder) swap(root_ + "/sub", outside_ + "/sub");
    if (at == LinkAt::Middle) swap(root_ + "/sub/deep", outside_ + "/sub/deep");
    if (at == LinkAt::LastName)
      for (const char* name : {"a.md", "a.py", "SKILL.md"})
        swap(root_ + "/sub/deep/" + name, outside_ + "/sub/deep/" + name);
    // A link to a file beside it, inside the root, saying LINKED: not followed either. The
    // targets' names are none a walker reads for itself.
    if (at == LinkAt::LastNameInside) {
      const std::string deep = root_ + "/sub/deep/";
      zarvo_test::write_file(deep + "a.md.target", "---\nuid: LINKED\n---\nLINKED\n");
      zarvo_test::write_file(deep + "a.py.target", "def linked_fn():\n    return 1\n");
      zarvo_test::write_file(deep + "SKILL.md.target", "---\ndescription: LINKED\n---\nLINKED");
      for (const std::string name : {"a.md", "a.py", "SKILL.md"}) {
        park(deep + name);
        fs::create_symlink(name + ".target", deep + name);
      }
    }
  }
  // Moves the real entry out of the root, so nothing of it is left to be read there.
  void park(const std::string& real) {
    const auto parked = fs::canonical(tmp_.path) / ("parked-" + std::to_string(parked_++));
    fs::rename(real, parked);
  }
  void swap_first_folder() {
    park(root_ + "/sub");
    fs::create_directory_symlink(outside_ + "/sub", root_ + "/sub");
  }
  std::string roots_json() const { return "[" + json_text(root_) + "]"; }
  Got http(const std::string& route, const std::string& body) const {
    auto answer = post(route, body);
    return {answer.body, answer.status != 200};
  }
  std::string outside_;
  int parked_ = 0;
};

std::vector<Reader> LinkReaders::readers() {
  return {
      {"browse read",
       [](LinkReaders& t) {
         return t.http("read", "{\"path\":" + json_text(t.file("sub/deep/a.md")) +
                                   ",\"roots\":" + t.roots_json() + "}");
       },
       true},
      {"browse list",
       [](LinkReaders& t) {
         auto got = t.http(
             "list", "{\"path\":" + json_text(t.file("sub/deep")) + ",\"roots\":" + t.roots_json() + "}");
         // Names only: the outside folder's own file tells it was listed.
         if (!got.refused && got.seen.find("a.md") != std::string::npos) got.seen += "INSIDE";
         return got;
       },
       false},
      {"UID index",
       [](LinkReaders& t) {
         auto got = t.http("uid/rebuild-index", "{\"roots\":" + t.roots_json() + ",\"force\":true}");
         for (auto row : t.pool().exec("SELECT uid, absolute_path FROM file_uid_index WHERE user_id = $1",
                                       {pg::uuid(t.user_)}))
           got.seen += row.get<std::string>(0) + " " + row.get<std::string>(1) + "\n";
         return got;
       },
       false},
      {"symbol catalog",
       [](LinkReaders& t) {
         auto got = t.http(
             "symbols", "{\"folders\":[" + json_text(t.file("sub")) + "],\"roots\":" + t.roots_json() + "}");
         if (got.seen.find("inside_fn") != std::string::npos) got.seen += "INSIDE";
         if (got.seen.find("secret_fn") != std::string::npos) got.seen += "SECRET";
         if (got.seen.find("linked_fn") != std::string::npos) got.seen += "LINKED";
         return got;
       },
       false},
      {"referencing rows",
       [](LinkReaders& t) {
         return t.http("uid/referencing-rows", "{\"path\":" + json_text(t.file("sub/deep/a.md")) +
                                                   ",\"roots\":" + t.roots_json() + "}");
       },
       true},
      {"skill folder",
       [](LinkReaders& t) {
         Got got;
         try {
           auto skill = skills::read_skill_folder(t.file("sub"), "deep", {fs::path(t.root_)});
           got.seen = skill.body + " " + skill.description.value_or("");
           for (const auto& a : skill.attachments) got.seen += " " + a.name;
         } catch (const skills::FolderError& e) {
           got = {e.what(), true};
         }
         return got;
       },
       true},
      {"watch",
       [](LinkReaders& t) {
         WsClient ws(t.port(), "/api/filesystem/ws");
         ws.send_text("{\"type\":\"subscribe\",\"path\":" + json_text(t.file("sub/deep/a.md")) +
                      ",\"roots\":" + t.roots_json() + "}");
         auto frame = ws.next(std::chrono::seconds(5));
         if (!frame) return Got{"no answer", true};
         const bool subscribed = frame->at("type").as_string() == "subscribed";
         return Got{bj::serialize(*frame) + (subscribed ? " INSIDE" : ""), !subscribed};
       },
       true},
      {"RAG walk",
       [](LinkReaders& t) {
         Got got;
         rag_walk::walk_files(t.root_, true, [&](const rag_walk::FolderFile& f) {
           if (rag_walk::extension_of(f.location) != "md") return;  // as an enrolment's extensions
           try {
             got.seen += rag_walk::read_bounded(f.location, 4096).bytes;
           } catch (const rag_walk::ReadError& e) {
             got.seen += e.what();
           }
         });
         try {
           got.seen += rag_walk::read_bounded(t.file("sub/deep/a.md"), 4096).bytes;
         } catch (const rag_walk::ReadError& e) {
           got.refused = true;
           got.seen += e.what();
         }
         return got;
       },
       true},
  };
}

TEST_F(LinkReaders, NoReaderFollowsALinkAnywhereOnThePath) {
  const std::pair<LinkAt, const char*> positions[] = {
      {LinkAt::None, "no link"},
      {LinkAt::FirstFolder, "first folder"},
      {LinkAt::Middle, "middle folder"},
      {LinkAt::LastName, "last name"},
      {LinkAt::LastNameInside, "last name, to a file beside it"},
      {LinkAt::SwappedAfterARead, "swapped after a read"}};
  for (const auto& reader : readers()) {
    for (auto [at, label] : positions) {
      SCOPED_TRACE(std::string(reader.name) + ", link at " + label);
      fs::remove_all(root_);
      fs::remove_all(fs::canonical(tmp_.path) / "elsewhere");
      fs::create_directories(root_);
      pool().exec("DELETE FROM file_uid_index WHERE user_id = $1", {pg::uuid(user_)});
      plant(at);
      if (at == LinkAt::SwappedAfterARead) {
        const auto first = reader.read(*this);
        EXPECT_NE(first.seen.find("INSIDE"), std::string::npos) << first.seen;
        swap_first_folder();
      }
      const auto got = reader.read(*this);
      EXPECT_EQ(got.seen.find("SECRET"), std::string::npos) << got.seen;
      EXPECT_EQ(got.seen.find("LINKED"), std::string::npos) << got.seen;
      if (at == LinkAt::None) {
        EXPECT_FALSE(got.refused) << got.seen;
        EXPECT_NE(got.seen.find("INSIDE"), std::string::npos) << got.seen;
        continue;
      }
      if (reader.refuses) EXPECT_TRUE(got.refused) << got.seen;
      // Behind a link in a folder nothing of the tree is read; a link as the last name leaves
      // only the other entries.
      if (at != LinkAt::LastName && at != LinkAt::LastNameInside)
        EXPECT_EQ(got.seen.find("INSIDE"), std::string::npos) << got.seen;
    }
  }
}

}  // namespace
}  // namespace zarvo_fs_browser_test
