// Approving, moving, reverting and restoring compare a file with what its change recorded:
// a file grown far past any recorded text is refused as changed without being read whole.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "backend/review/files/pending_fs_support.hpp"

namespace zarvo_pending_fs_test {
namespace {

class BoundedReads : public PendingFsSuite {
 protected:
  // Replaces the file by one of `size` bytes that takes no room on disk (a hole).
  static void make_huge(const std::string& path, off_t size) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  }
  HttpAnswer post(const Uuid& id, const std::string& action, const std::optional<std::string>& body) const {
    return call("POST", "/api/filesystem/pending-changes/" + id.str() + "/" + action, body);
  }
};

TEST_F(BoundedReads, AFileGrownPastAnyRecordedTextIsRefusedWithoutReadingItWhole) {
  // Far more than any change records; read whole it would raise the peak memory by as much.
  constexpr off_t kHuge = off_t(512) << 20;
  const long before = peak_kib();

  // An approval against the text the proposal saw.
  auto written = file("written.txt");
  zarvo_test::write_file(written, "small");
  auto write_id = propose(written, "new");
  make_huge(written, kHuge);
  auto approved = approve(write_id);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(status_of(approved), "failed");
  EXPECT_TRUE(reason_of(approved).starts_with("File changed on disk since the change was proposed."))
      << reason_of(approved);

  // A move whose source was hashed when proposed.
  auto moved = file("moved.txt");
  zarvo_test::write_file(moved, "small");
  auto move_id = propose_move(moved, file("moved-to.txt"));
  make_huge(moved, kHuge);
  auto move_answer = approve(move_id);
  ASSERT_EQ(move_answer.status, 200) << move_answer.body;
  EXPECT_EQ(status_of(move_answer), "failed");
  EXPECT_TRUE(reason_of(move_answer).starts_with("Source changed on disk since the move was proposed."))
      << reason_of(move_answer);
  EXPECT_FALSE(fs::exists(file("moved-to.txt")));

  // A revert of an applied write and of an applied move.
  auto reverted = file("reverted.txt");
  zarvo_test::write_file(reverted, "before");
  auto applied = propose(reverted, "after");
  ASSERT_EQ(status_of(approve(applied)), "applied");
  make_huge(reverted, kHuge);
  auto revert_answer = post(applied, "revert", std::nullopt);
  EXPECT_EQ(revert_answer.status, 409) << revert_answer.body;
  EXPECT_EQ(fs::file_size(reverted), static_cast<std::uintmax_t>(kHuge));

  auto there = file("there.txt");
  zarvo_test::write_file(there, "small");
  auto applied_move = propose_move(there, file("here.txt"));
  ASSERT_EQ(status_of(approve(applied_move)), "applied");
  make_huge(file("here.txt"), kHuge);
  auto undo_move = post(applied_move, "revert", std::nullopt);
  EXPECT_EQ(undo_move.status, 409) << undo_move.body;
  EXPECT_FALSE(fs::exists(there));

  // A command's output restored on rejection.
  auto output = file("output.txt");
  service::WriteProposal p;
  p.path = output;
  p.proposed_content = "after";
  p.previous_content = "before";
  p.source_type = "command";
  auto command = service::enqueue_write(pool(), user_, p).change_id;
  make_huge(output, kHuge);
  auto restore = post(command, "reject", R"({"restore_content":true})");
  EXPECT_EQ(restore.status, 409) << restore.body;
  EXPECT_EQ(service::get(pool(), user_, command).status, "pending");

  // Every file was read no further than the cap: the peak grew by far less than one file.
  const long grown_kib = peak_kib() - before;
  EXPECT_LT(grown_kib, 128 * 1024) << "peak memory grew by " << grown_kib << " KiB";
}

}  // namespace
}  // namespace zarvo_pending_fs_test
