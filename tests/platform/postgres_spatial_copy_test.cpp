#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/postgres_manager.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A machine layout in the Debian shape (the control file an absolute link out of the folder,
// upgrade scripts relative links) and a release installed before the extension was.
class SpatialCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarvo-spatial-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    settings_.source_lib_dir = root_ / "usr/lib/postgresql/15";
    settings_.source_share_dir = root_ / "usr/share/postgresql/15";
    write(settings_.source_lib_dir / "lib/plpgsql.so", "plpgsql");
    write(settings_.source_lib_dir / "lib/postgis-3.so", "postgis library");
    const fs::path extension = settings_.source_share_dir / "extension";
    write(extension / "plpgsql.control", "plpgsql control");
    write(extension / "postgis--ANY--3.3.2.sql", "upgrade script");
    fs::create_symlink("postgis--ANY--3.3.2.sql", extension / "postgis--3.0.0--3.3.2.sql");
    write(root_ / "etc/alternatives/postgis-3.control", "default_version = '3.3.2'");
    fs::create_symlink(root_ / "etc/alternatives/postgis-3.control", extension / "postgis.control");
    fs::create_symlink("../../../../var/cache/dicts/en_us.affix", settings_.source_share_dir / "en_us.affix");

    release_ = root_ / "pg/15.18";
    write(release_ / "lib/postgresql/15/lib/plpgsql.so", "plpgsql");
    write(release_ / "share/postgresql/15/extension/plpgsql.control", "plpgsql control");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, release_;
  platform::PostgresSettings settings_;
};

TEST_F(SpatialCopy, ARefreshedReleaseCarriesTheExtensionOfItsOwn) {
  platform::copy_spatial_extension(settings_, release_);
  const fs::path extension = release_ / "share/postgresql/15/extension";
  EXPECT_EQ(read(release_ / "lib/postgresql/15/lib/postgis-3.so"), "postgis library");
  // The control file is a file of the release, no longer a link out of it.
  EXPECT_EQ(fs::symlink_status(extension / "postgis.control").type(), fs::file_type::regular);
  EXPECT_EQ(read(extension / "postgis.control"), "default_version = '3.3.2'");
  // Upgrade scripts stay relative links, and so does a link whose target is missing.
  ASSERT_TRUE(fs::is_symlink(extension / "postgis--3.0.0--3.3.2.sql"));
  EXPECT_EQ(fs::read_symlink(extension / "postgis--3.0.0--3.3.2.sql"), "postgis--ANY--3.3.2.sql");
  EXPECT_TRUE(fs::is_symlink(release_ / "share/postgresql/15/en_us.affix"));

  // A second call finds everything in place and leaves it as it is.
  write(extension / "postgis.control", "edited");
  platform::copy_spatial_extension(settings_, release_);
  EXPECT_EQ(read(extension / "postgis.control"), "edited");
}

TEST_F(SpatialCopy, AMachineWithoutTheExtensionChangesNothing) {
  fs::remove(settings_.source_share_dir / "extension/postgis.control");
  platform::copy_spatial_extension(settings_, release_);
  EXPECT_FALSE(fs::exists(release_ / "lib/postgresql/15/lib/postgis-3.so"));
}

}  // namespace
