// The file-change WebSocket with a client written by hand on 127.0.0.1: subscribe, changes
// debounced into few frames, exact location matching, shared kernel watches released when
// connections end, an editor's rename-over save, refusals, and the Origin guard.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backend/files/fs_browser_support.hpp"
#include "llm/remote.hpp"

namespace zarvo_fs_browser_test {
namespace {

using namespace std::chrono_literals;

// The kernel watches of an inotify descriptor of this process.
int kernel_watches(int descriptor) {
  // The kernel lists one "inotify wd:" line per watch in a descriptor's fdinfo, so the count comes
  // from the kernel and not from the server's own records. It relies on /proc/self, so the server
  // must run inside the test process. An entry that cannot be opened yields no lines and counts as
  // 0.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(descriptor));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("inotify wd:")) ++n;
  return n;
}

void append(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so one call is a whole open, write
  // and close on the existing file. A missing file is created, which the burst test relies on.
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class FsWebSocket : public FsBrowserSuite {
 protected:
  std::unique_ptr<WsClient> connect(const std::string& headers = "") const {
    return std::make_unique<WsClient>(port(), "/api/filesystem/ws", headers);
  }
  // The path goes in exactly as given, so a test can send spellings such as "//./" and see what
  // location the server makes of them.
  std::string subscribe_frame(const std::string& path) const {
    return "{\"type\":\"subscribe\",\"path\":" + json_text(path) + ",\"roots\":[" + json_text(root_) + "]}";
  }
  // Subscribes and expects the "subscribed" answer naming `canonical`.
  void subscribe(WsClient& ws, const std::string& path, const std::string& canonical) const {
    ws.send_text(subscribe_frame(path));
    // The next frame, whatever it is, is taken as the answer, so no other frame may be pending
    // when this helper is called. Waiting for it also puts the subscription in place before the
    // test touches the file.
    auto answer = ws.next(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("type").as_string(), "subscribed") << bj::serialize(*answer);
    EXPECT_EQ(answer->at("path").as_string(), canonical);
  }
  // Counts the change frames for one location. A frame of another type fails the test, while a
  // change for a different path is merely left out of the count: one frame for `path` and one for
  // a neighbour give 1.
  static int changes(const std::vector<bj::object>& frames, const std::string& path) {
    int n = 0;
    for (const auto& f : frames) {
      EXPECT_EQ(f.at("type").as_string(), "change") << bj::serialize(f);
      if (f.at("type").as_string() == "change" && f.at("path").as_string() == path) {
        EXPECT_EQ(f.at("kind").as_string(), "modify");
        ++n;
      }
    }
    return n;
  }
  // Waits (bounded) until the server let go of every kernel watch.
  int watches_after_release() const {
    // Unsubscribing and disconnecting bring no answer to wait for, so the count is polled every 20
    // ms. After 5 seconds the last count is returned, and a failing test then shows how many
    // watches remained.
    const auto until = std::chrono::steady_clock::now() + 5s;
    int n = kernel_watches(watcher().descriptor());
    while (n > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      n = kernel_watches(watcher().descriptor());
    }
    return n;
  }
};

TEST_F(FsWebSocket, OneWriteGivesExactlyOneChange) {
  // The file has to exist before the subscription, because a missing path is refused with an error
  // frame.
  zarvo_test::write_file(file("watched.md"), "v1\n");
  auto ws = connect();
  ASSERT_EQ(ws->status(), 101);
  subscribe(*ws, root_ + "//./watched.md", file("watched.md"));
  append(file("watched.md"), "v2\n");
  EXPECT_EQ(changes(ws->collect(2500ms), file("watched.md")), 1);
}

TEST_F(FsWebSocket, SteadyWritesAreDebouncedIntoFewChangesEndingAfterTheLastWrite) {
  zarvo_test::write_file(file("busy.log"), "");
  auto ws = connect();
  subscribe(*ws, file("busy.log"), file("busy.log"));
  // Written by the writer thread and read by the test thread, hence atomic. It holds steady_clock
  // ticks, the same clock that stamps the frames below, so the two can be compared.
  std::atomic<std::int64_t> last_write_ns{0};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      append(file("busy.log"), "line " + std::to_string(i) + "\n");
      last_write_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::pair<bj::object, std::int64_t>> frames;
  // Twenty writes 100 ms apart take about 2 seconds; the rest of the window leaves room for the
  // frame that follows the last write.
  const auto until = std::chrono::steady_clock::now() + 4500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = ws->next(100ms);
    if (frame) frames.emplace_back(*frame, std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Joined before the first ASSERT, since a fatal failure returns from the test and destroying a
  // joinable thread would terminate the process.
  writer.join();
  ASSERT_GE(frames.size(), 2u);
  // With 20 writes, at least 2 frames shows that changes are not held back until the writing
  // stops, and at most 8 that they are merged rather than sent one per write.
  EXPECT_LE(frames.size(), 8u);
  for (const auto& [frame, at] : frames) EXPECT_EQ(frame.at("path").as_string(), file("busy.log"));
  // The last frame must come after the last write; otherwise a client would reread too early and
  // keep stale content.
  EXPECT_GT(frames.back().second, last_write_ns.load());
}

TEST_F(FsWebSocket, OnlyTheSubscribedLocationItselfIsReported) {
  zarvo_test::write_file(file("dir/child.txt"), "c");
  zarvo_test::write_file(file("other.txt"), "o");
  auto ws = connect();
  subscribe(*ws, file("dir"), file("dir"));
  // One write goes to an entry inside the subscribed folder and one to a file beside it; neither
  // location is the folder itself, so neither may produce a frame.
  append(file("dir/child.txt"), "more");
  append(file("other.txt"), "more");
  EXPECT_TRUE(ws->collect(1500ms).empty());
}

TEST_F(FsWebSocket, ConnectionsShareOneKernelWatchAndReleaseItHoweverTheyEnd) {
  zarvo_test::write_file(file("shared.txt"), "s");
  auto first = connect();
  auto second = connect();
  subscribe(*first, file("shared.txt"), file("shared.txt"));
  subscribe(*second, file("shared.txt"), file("shared.txt"));
  // The same location again on one connection: no answer, no second reference.
  second->send_text(subscribe_frame(file("shared.txt")));
  EXPECT_EQ(kernel_watches(watcher().descriptor()), 1);

  append(file("shared.txt"), "1");
  EXPECT_EQ(changes(first->collect(1500ms), file("shared.txt")), 1);
  // The change reached both connections at about the same time, so a short wait is enough here. An
  // answer to the repeated subscribe would also turn up now and fail the type check in changes().
  EXPECT_EQ(changes(second->collect(200ms), file("shared.txt")), 1);

  // The first leaves with a close frame; the second still hears changes.
  first->send_close();
  first.reset();
  append(file("shared.txt"), "2");
  EXPECT_EQ(changes(second->collect(1500ms), file("shared.txt")), 1);
  // The first connection gave up its own reference and not the watch, which the second still
  // needs.
  EXPECT_EQ(kernel_watches(watcher().descriptor()), 1);

  // The second just drops its socket.
  second.reset();
  // Had the repeated subscribe taken a second reference, one would be left over now and the count
  // would stay at 1.
  EXPECT_EQ(watches_after_release(), 0);
}

TEST_F(FsWebSocket, AnEditorsRenameOverTheFileIsStillReported) {
  zarvo_test::write_file(file("doc.md"), "one");
  auto ws = connect();
  subscribe(*ws, file("doc.md"), file("doc.md"));
  zarvo_test::write_file(file(".doc.md.swp"), "two");
  // An inotify watch belongs to the inode and not to the name, so after this rename the old watch
  // no longer covers what doc.md names. The server has to notice the replacement and watch the new
  // file.
  ASSERT_EQ(std::rename(file(".doc.md.swp").c_str(), file("doc.md").c_str()), 0);
  EXPECT_EQ(changes(ws->collect(1500ms), file("doc.md")), 1);
  // The watch followed the new file: a plain write to it is heard too.
  append(file("doc.md"), " three");
  EXPECT_EQ(changes(ws->collect(1500ms), file("doc.md")), 1);
  // Still one watch: the one on the replaced file was not left behind beside the new one.
  EXPECT_EQ(kernel_watches(watcher().descriptor()), 1);
}

TEST_F(FsWebSocket, UnsubscribingByTheTextAsSentOrCanonicalReleasesTheWatch) {
  zarvo_test::write_file(file("a.txt"), "a");
  fs::create_symlink(file("a.txt"), file("a-link"));
  auto ws = connect();
  // A link is never watched; a path spelt with "." and ".." is watched at its location.
  ws->send_text(subscribe_frame(file("a-link")));
  // The refusal has to be read here, or subscribe() below would take it for its own answer.
  auto refused = ws->next(std::chrono::seconds(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("type").as_string(), "error");
  // There is no folder "gone" on disk, so ".." has to be worked out from the text; asking the file
  // system to resolve the path would fail.
  subscribe(*ws, root_ + "/gone/../a.txt", file("a.txt"));
  // Unsubscribing an unknown path must be silent: an answer would be read by the next subscribe()
  // as its own and fail it.
  ws->send_text("{\"type\":\"unsubscribe\",\"path\":" + json_text(file("never-subscribed")) + "}");
  ws->send_text("{\"type\":\"unsubscribe\",\"path\":" + json_text(root_ + "/gone/../a.txt") + "}");
  EXPECT_EQ(watches_after_release(), 0);
  subscribe(*ws, file("a.txt"), file("a.txt"));
  // This spelling was not used to subscribe, so it can match only through the canonical location.
  ws->send_text("{\"type\":\"unsubscribe\",\"path\":" + json_text(root_ + "/./a.txt/") + "}");
  EXPECT_EQ(watches_after_release(), 0);
  append(file("a.txt"), "x");
  EXPECT_TRUE(ws->collect(1500ms).empty());
}

TEST_F(FsWebSocket, RefusalsAreErrorFramesAndTheConnectionStaysOpen) {
  const auto outside = fs::canonical(tmp_.path).string() + "/outside";
  zarvo_test::write_file(outside + "/x.txt", "x");
  fs::create_directory_symlink(outside, file("door"));
  // The server shares this process's working folder. Were the root "." resolved against it, this
  // path would lie inside the root and be accepted.
  const std::string here = fs::current_path().string();
  auto ws = connect();
  struct Case {
    std::string frame;
    std::string message;  // beginning
  };
  std::vector<Case> cases = {
      {"not json", "Bad message: "},
      {"{\"type\":\"watch\",\"path\":\"/\"}", "Bad message: unknown variant `watch`"},
      {"{\"type\":\"subscribe\"}", "Bad message: missing field `path`"},
      {"{\"type\":\"subscribe\",\"path\":" + json_text(file("x")) + "}", "No filesystem roots provided."},
      {"{\"type\":\"subscribe\",\"path\":" + json_text(file("x")) + ",\"roots\":[\"\"]}",
       "No filesystem roots provided."},
      {subscribe_frame(file("missing")), "Cannot access " + file("missing") + ": No such file or directory"},
      {subscribe_frame(file("door/x.txt")),
       "Cannot access " + file("door/x.txt") + ": Too many levels of symbolic links"},
      // A relative root is never taken against the server's working folder.
      {"{\"type\":\"subscribe\",\"path\":" + json_text(here) + ",\"roots\":[\".\"]}",
       "Path outside allowed roots: " + here},
  };
  for (const auto& c : cases) {
    ws->send_text(c.frame);
    // One frame in, one error out: reading the answer before sending the next case keeps the pairs
    // matched.
    auto answer = ws->next(5s);
    ASSERT_TRUE(answer) << c.frame;
    EXPECT_EQ(answer->at("type").as_string(), "error");
    EXPECT_TRUE(std::string(answer->at("message").as_string()).starts_with(c.message))
        << c.frame << " -> " << answer->at("message").as_string();
  }
  EXPECT_EQ(kernel_watches(watcher().descriptor()), 0);
  zarvo_test::write_file(file("fine.txt"), "f");
  // The same connection still takes a valid subscription after all the refusals.
  subscribe(*ws, file("fine.txt"), file("fine.txt"));
}

TEST_F(FsWebSocket, UpgradesAreRefusedForForeignOriginsCloudModeAndAMissingWatcher) {
  auto foreign = connect("Origin: https://example.com\r\n");
  EXPECT_EQ(foreign->status(), 403);
  auto own = connect("Origin: http://localhost:5173\r\n");
  EXPECT_EQ(own->status(), 101);
  own.reset();

  // With false the backend has no watcher to offer, and the upgrade is answered with 500.
  start(zarvo_auth_test::state_on(shared_pool()), false);
  EXPECT_EQ(connect()->status(), 500);

  auto state = zarvo_auth_test::state_on(shared_pool());
  // A gateway in the state is what puts the backend in cloud mode.
  state.gateway = zarvo_backend::llm::remote::GatewayClient::make("http://127.0.0.1:9", "token");
  start(std::move(state), true);
  // The handshake is sent as a plain HTTP request because the refusal's body is checked as well as
  // its status.
  auto answer = zarvo_test::http_request("GET", backend_->url("/api/filesystem/ws"),
                                         {{"Upgrade", "websocket"},
                                          {"Connection", "Upgrade"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(message(answer), "File watching is disabled in cloud mode.");
}

// A burst of 100,000 changes in one client's folder, with another client's own file
// changed half-way: the folder's entries never reach the channel, so that notice arrives.
TEST_F(FsWebSocket, ABurstInOneClientsFolderCannotCrowdOutAnothersNotice) {
  constexpr int kChanges = 100000;
  constexpr int kFiles = 5000;
  fs::create_directories(file("burst"));
  zarvo_test::write_file(file("mine.txt"), "v1\n");
  auto busy = connect();
  auto other = connect();
  subscribe(*busy, file("burst"), file("burst"));
  subscribe(*other, file("mine.txt"), file("mine.txt"));
  for (int i = 0; i < kChanges; ++i) {
    // The index wraps, so each of the 5,000 files gets 20 appends, the first of which creates it.
    append(file("burst/f" + std::to_string(i % kFiles)), "x");
    // The other client's file changes just once, at i = 50,000, so no later notice can make up for
    // a lost one.
    if (i == kChanges / 2) append(file("mine.txt"), "v2\n");
  }
  bool told = false;
  while (auto frame = other->next(5s)) {
    const auto type = frame->at("type").as_string();
    // A resync counts as being told, since it makes the client look at its file again. Five
    // seconds without a frame end the loop with `told` still false.
    if ((type == "change" && frame->at("path").as_string() == file("mine.txt")) || type == "resync") {
      told = true;
      break;
    }
  }
  EXPECT_TRUE(told) << "the second client heard nothing of its file";
}

// A connection that falls more than the channel's capacity behind is sent a "resync"
// frame naming how many notices it lost, never left in silence.
TEST_F(FsWebSocket, AConnectionThatFallsBehindIsToldToResync) {
  zarvo_test::write_file(file("hot.txt"), "h");
  auto ws = connect();
  subscribe(*ws, file("hot.txt"), file("hot.txt"));
  auto tx = backend_->state().file_change_tx;
  // Notices go straight into the channel without touching the file, and the client reads nothing
  // until all are sent, so the connection is driven behind.
  for (int i = 0; i < 200000; ++i) tx.send({file("hot.txt"), "modify"});
  std::optional<bj::object> resync;
  int before = 0;
  while (auto frame = ws->next(5s)) {
    if (frame->at("type").as_string() == "resync") {
      resync = std::move(frame);
      break;
    }
    EXPECT_EQ(frame->at("path").as_string(), file("hot.txt"));
    ++before;
  }
  ASSERT_TRUE(resync) << "no resync after " << before << " changes";
  EXPECT_GT(resync->at("lost").to_number<std::uint64_t>(), 0u);
  // Fewer changes than were sent came before the resync, so the loss was announced in place of the
  // missing notices.
  EXPECT_LT(before, 200000);
}

}  // namespace
}  // namespace zarvo_fs_browser_test
