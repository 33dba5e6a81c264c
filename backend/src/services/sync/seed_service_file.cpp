// Seed files: the gzip file an export writes and the upload an import reads.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "error.hpp"
#include "platform/gzip.hpp"
#include "platform/json.hpp"
#include "services/sync/seed_service.hpp"

namespace zarvo_backend::services::seed_service {

namespace fs = std::filesystem;
using error::AppError;

namespace {

// The result is a view into the caller's text, so that text must outlive it; text that is all
// whitespace gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// 5 March 2024, 07:08:09 UTC gives "20240305_070809". The stamp resolves to one second, so two
// exports can share it and write_seed_file has to tell them apart.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Writes the whole of `data` to `path`, created new; throws std::system_error.
void write_new_file(const fs::path& path, std::string_view data) {
  // O_EXCL makes the open fail when the name exists, so an existing file is never truncated or
  // written into.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::size_t at = 0;
  while (at < data.size()) {
    // write() may take fewer bytes than offered: if 4096 of 10000 are taken, the next round offers
    // the remaining 5904 from offset 4096.
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause of the failed write is kept first.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace

fs::path seed_export_folder(const std::optional<std::string>& seed_export_dir,
                            const std::string& snapshots_dir) {
  if (seed_export_dir) {
    const auto dir = trimmed(*seed_export_dir);
    // A setting of only blanks trims to nothing and falls through to `snapshots_dir`, just as an
    // unset one does.
    if (!dir.empty()) return fs::path(std::string(dir));
  }
  return fs::path(snapshots_dir);
}

// The seed is serialized and compressed in memory before the disk is touched, so a failure in
// either step leaves no folder or file behind.
SeedExportResult write_seed_file(const SeedExport& seed, const fs::path& folder) {
  std::string text;
  try {
    text = platform::json::to_string(seed);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Failed to serialize seed: ") + e.what());
  }
  std::string compressed;
  try {
    compressed = platform::gzip::compress(text, 6);
  } catch (const platform::gzip::Error& e) {
    throw AppError::internal(std::string("gzip write failed: ") + e.what());
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    throw AppError::bad_request("Cannot create export directory '" + folder.string() + "': " + ec.message());

  const std::string stamp = "zarvo_seed_" + utc_stamp();
  // The temporary file sits in the target folder because link() cannot cross file systems; the
  // random part keeps exports of the same second from colliding on it.
  const fs::path temporary = folder / ("." + stamp + "." + platform::Uuid::v4().str().substr(0, 8) + ".tmp");
  try {
    write_new_file(temporary, compressed);
  } catch (const std::system_error& e) {
    ::unlink(temporary.c_str());
    throw AppError::bad_request("Failed to write export to '" + (folder / (stamp + ".json.gz")).string() +
                                "': " + e.code().message());
  }
  // The name of the second, or, when an export of the same second holds it, that name with a
  // suffix of its own: link() refuses a taken name, so no export replaces another.
  std::string name = stamp + ".json.gz";
  // Attempt 0 tries the plain name and attempts 1 to 16 a fresh random suffix each; an error other
  // than a taken name ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    const fs::path target = folder / name;
    if (::link(temporary.c_str(), target.c_str()) == 0) break;
    const int err = errno;
    if (err != EEXIST || attempt >= 16) {
      ::unlink(temporary.c_str());
      throw AppError::bad_request("Failed to write export to '" + target.string() +
                                  "': " + std::error_code(err, std::generic_category()).message());
    }
    // Built from `stamp` again, not from the last name, so suffixes do not pile up.
    name = stamp + "_" + platform::Uuid::v4().str().substr(0, 8) + ".json.gz";
  }
  ::unlink(temporary.c_str());
  const fs::path path = folder / name;
  // The size reported is that of the compressed file, not of the JSON text.
  return {path.string(), name, static_cast<std::int64_t>(compressed.size())};
}

SeedExport read_seed_file(std::string_view content, std::string_view file_name, std::size_t inflated_limit) {
  // Declared outside the branch because `content` may become a view into it and is still read
  // after the branch ends.
  std::string inflated;
  if (platform::gzip::has_magic(content)) {
    try {
      inflated = platform::gzip::decompress(content, inflated_limit);
    } catch (const platform::gzip::Error& e) {
      // The limit case is recognised by the start of the exception's message, so rewording that
      // message in the gzip code would send it to the general error below.
      if (std::string_view(e.what()).starts_with("inflated data exceeds"))
        throw AppError::bad_request("gzip decode failed: inflated seed exceeds " +
                                    (inflated_limit == kInflatedSeedLimit
                                         ? std::string("1 GiB")
                                         : std::to_string(inflated_limit) + " bytes"));
      throw AppError::bad_request(std::string("gzip decode failed: ") + e.what());
    }
    content = inflated;
  }
  try {
    return read_seed_text(content);
  } catch (const std::exception& e) {
    throw AppError::bad_request("Failed to parse seed file '" + std::string(file_name) + "': " + e.what());
  }
}

}  // namespace zarvo_backend::services::seed_service
