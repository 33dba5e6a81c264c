// A file browser creation cut short by the death of the process: the name never holds part of
// the content. The process is a child of the test, killed by the kernel in the middle of its
// write when the write passes the child's file size limit (SIGXFSZ).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "error.hpp"
#include "services/files/fs_browser_service.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = zarvo_backend::services::fs_browser_service;

TEST(FsBrowserCreate, AProcessKilledHalfWayThroughACreateLeavesNothingUnderTheName) {
  zarvo_test::TempDir tmp;
  const std::string root = fs::canonical(tmp.path).string();
  zarvo_backend::models::filesystem::WriteFileRequest request;
  request.path = root + "/new.txt";
  request.content = std::string(200000, 'x');
  request.roots = {root};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      service::create_file(request);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die in the middle of its write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_FALSE(fs::exists(fs::symlink_status(request.path))) << fs::file_size(request.path) << " bytes";

  // The name is free for a creation that completes.
  EXPECT_EQ(service::create_file(request).path, request.path);
  EXPECT_EQ(zarvo_test::read_file(request.path), request.content);

  // A name taken meanwhile (here a dangling link) is left alone, and the staged text goes.
  zarvo_test::TempDir other;
  const std::string folder = fs::canonical(other.path).string();
  fs::create_symlink(folder + "/target.txt", folder + "/dangling");
  request.path = folder + "/dangling";
  request.roots = {folder};
  EXPECT_THROW(service::create_file(request), zarvo_backend::error::AppError);
  EXPECT_FALSE(fs::exists(folder + "/target.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
