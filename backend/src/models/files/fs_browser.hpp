#pragma once
// The bodies and answers of the file browser routes under /api/filesystem. Every body
// carries `roots`: the folders the request may act in (empty strings are dropped).
// Locations in answers are text, bytes that are not UTF-8 replaced by U+FFFD.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_backend::models::fs_browser {

// Lists `path` (the first root when absent or empty); `limit` none means 500, else 1..2000.
struct ListDirectoryRequest {
  std::optional<std::string> path;
  std::vector<std::string> roots;
  bool include_hidden = false;
  std::optional<std::uint64_t> limit;
};
BOOST_DESCRIBE_STRUCT(ListDirectoryRequest, (), (path, roots, include_hidden, limit))
ZARVO_JSON_RECORD(ListDirectoryRequest)

// One entry of a folder, by its own metadata (a link is not followed); `size` none for a
// folder.
struct FsEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
};
BOOST_DESCRIBE_STRUCT(FsEntry, (), (name, path, is_dir, size))
ZARVO_JSON_RECORD(FsEntry)

struct DirectoryListing {
  std::string path;
  std::uint64_t total_entries = 0;
  bool truncated = false;
  std::vector<FsEntry> entries;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(DirectoryListing, (), (path, total_entries, truncated, entries, roots))
ZARVO_JSON_RECORD(DirectoryListing)

// A window of lines: `offset` is 1-based (0 counts as 1), `limit` none means all.
struct ReadFileRequest {
  std::string path;
  std::vector<std::string> roots;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
BOOST_DESCRIBE_STRUCT(ReadFileRequest, (), (path, roots, offset, limit))
ZARVO_JSON_RECORD(ReadFileRequest)

struct FileContents {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t total_lines = 0;
  std::uint64_t offset = 1;
  std::uint64_t limit = 0;
  std::string content;
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(FileContents, (), (path, size, total_lines, offset, limit, content, truncated))
ZARVO_JSON_RECORD(FileContents)

// The body of write (an existing file) and of create_file (a new one).
struct WriteFileRequest {
  std::string path;
  std::string content;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(WriteFileRequest, (), (path, content, roots))
ZARVO_JSON_RECORD(WriteFileRequest)

struct CreateFolderRequest {
  std::string path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(CreateFolderRequest, (), (path, roots))
ZARVO_JSON_RECORD(CreateFolderRequest)

struct WriteFileResponse {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t total_lines = 0;
};
BOOST_DESCRIBE_STRUCT(WriteFileResponse, (), (path, size, total_lines))
ZARVO_JSON_RECORD(WriteFileResponse)

struct FsOpResponse {
  std::string path;
  bool is_dir = false;
};
BOOST_DESCRIBE_STRUCT(FsOpResponse, (), (path, is_dir))
ZARVO_JSON_RECORD(FsOpResponse)

struct MoveRequest {
  std::string from_path;
  std::string to_path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(MoveRequest, (), (from_path, to_path, roots))
ZARVO_JSON_RECORD(MoveRequest)

struct MoveResponse {
  std::string from_path;
  std::string to_path;
  bool is_dir = false;
};
BOOST_DESCRIBE_STRUCT(MoveResponse, (), (from_path, to_path, is_dir))
ZARVO_JSON_RECORD(MoveResponse)

// Deletes `path` (the item a link names), into the Trash when it can.
struct DeleteRequest {
  std::string path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(DeleteRequest, (), (path, roots))
ZARVO_JSON_RECORD(DeleteRequest)

struct DeleteResponse {
  std::string path;
  bool is_dir = false;
  bool trashed = false;
};
BOOST_DESCRIBE_STRUCT(DeleteResponse, (), (path, is_dir, trashed))
ZARVO_JSON_RECORD(DeleteResponse)

// The client frames of the file-change WebSocket, after their "type" ("subscribe" or
// "unsubscribe") was read.
struct FsSubscribeMessage {
  std::string path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(FsSubscribeMessage, (), (path, roots))
ZARVO_JSON_RECORD(FsSubscribeMessage)

struct FsUnsubscribeMessage {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FsUnsubscribeMessage, (), (path))
ZARVO_JSON_RECORD(FsUnsubscribeMessage)

}  // namespace zarvo_backend::models::fs_browser
