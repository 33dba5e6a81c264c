/*
 * Runs the PostGIS start-up check against one database with the extension and one without, while a
 * log observer collects lines to prove that a single warning was written.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "startup.hpp"
#include "support/pg_harness.hpp"

namespace {

std::size_t warnings_naming_postgis(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines)
    if (l.find("PostGIS is not installed in the database") != std::string::npos) ++n;
  return n;
}

// The test server carries PostGIS and the migrations install it; a database without it is
// reported at start-up.
TEST(PostgisWarning, OnlyADatabaseWithoutTheExtensionIsReported) {
  std::mutex mutex;  // guards lines
  std::vector<std::string> lines;
  const int id = platform::log::add_observer([&](platform::log::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mutex);
    // The view is copied into a string, so the stored line does not depend on the logger's buffer.
    lines.emplace_back(line);
  });
  zarvo_test::TestDatabase with;
  EXPECT_FALSE(zarvo_desktop::warn_without_postgis(with.pool()));
  zarvo_test::TestDatabase without;
  without.pool().exec("DROP EXTENSION postgis CASCADE");
  EXPECT_TRUE(zarvo_desktop::warn_without_postgis(without.pool()));
  // The observer refers to the local mutex and vector, so it is removed before they go out of
  // scope.
  platform::log::remove_observer(id);
  std::lock_guard lock(mutex);
  EXPECT_EQ(warnings_naming_postgis(lines), 1u);
}

}  // namespace
