#pragma once
// The SQL files of the migrations folder, embedded at build time.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo_backend::embedded_migrations {

struct SqlFile {
  std::int64_t version;
  std::string_view file_description;  // the file name's description, words joined by '_'
  std::string_view sql;
  std::array<std::uint8_t, 48> checksum;  // SHA-384 of the SQL text
};

// In ascending version order; constant data, valid for the life of the process.
std::span<const SqlFile> files();

}  // namespace zarvo_backend::embedded_migrations
