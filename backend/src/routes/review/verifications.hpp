#pragma once
// The verification marks of files and entity rows under /api/verifications: set, clear and read
// a mark, and list the caller's marked files below a folder. Every statement is scoped by the
// caller and runs on the default pool.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::verifications {

// Body of POST and DELETE /files: {"path": …} or ["…"].
struct FilePathBody {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FilePathBody, (), (path))
ZARVO_JSON_RECORD(FilePathBody)

// Query of GET /files.
struct FilePathQuery {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FilePathQuery, (), (path))
ZARVO_JSON_RECORD(FilePathQuery)

// Query of GET /files/under.
struct FilesUnderQuery {
  std::string dir;
};
BOOST_DESCRIBE_STRUCT(FilesUnderQuery, (), (dir))
ZARVO_JSON_RECORD(FilesUnderQuery)

// The mark time, null when there is no mark.
struct VerificationStatus {
  std::optional<platform::Timestamp> verified_at;
};
BOOST_DESCRIBE_STRUCT(VerificationStatus, (), (verified_at))
ZARVO_JSON_RECORD(VerificationStatus)

// The caller's marked paths below a folder.
struct FilesUnderResponse {
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(FilesUnderResponse, (), (paths))
ZARVO_JSON_RECORD(FilesUnderResponse)

platform::http::Response get_row_verification(const AppState& state, platform::http::Request& request);
platform::http::Response mark_row_verification(const AppState& state, platform::http::Request& request);
platform::http::Response clear_row_verification(const AppState& state, platform::http::Request& request);
platform::http::Response get_file_verification(const AppState& state, platform::http::Request& request);
platform::http::Response mark_file_verification(const AppState& state, platform::http::Request& request);
platform::http::Response clear_file_verification(const AppState& state, platform::http::Request& request);
platform::http::Response list_files_under_dir(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::verifications
