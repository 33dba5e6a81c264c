#pragma once
// Database snapshots: per-user settings, archives of the whole live database taken with the
// private installation's pg_dump (custom format) or uploaded, and the restore, which loads an
// archive with pg_restore into a fresh database, migrates it, and swaps it in under the live
// name in one transaction. The scheduler takes the due archives and removes expired ones.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/sync/snapshot_records.hpp"
#include "platform/task.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::snapshot_service {

// Where archives come from and go to.
struct Archives {
  std::string database_url;       // the live database, with its password
  std::filesystem::path folder;   // the snapshots folder
  std::filesystem::path bin_dir;  // the folder of pg_dump and pg_restore
};

// The caller's settings, stored with the defaults first when the caller has none.
SnapshotConfig get_config(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Refuses a present frequency_hours outside 1..87600 or retention_days outside 1..36500
// (BadRequest "frequency_hours must be at least 1" / "... at most 87600", then the same of
// retention_days), and a seed_export_dir that is neither empty nor an absolute path without
// ".."; then stores each present member and answers the stored settings.
SnapshotConfig update_config(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const UpdateSnapshotConfigRequest& request);

// The caller's archives, newest first.
std::vector<Snapshot> list_snapshots(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Takes an archive of the live database into a file of its own and stores its row: completed
// with its size, or failed with "pg_dump failed: " and pg_dump's error output (no file then).
// `stop` ends pg_dump and throws Stopped, leaving no file and no row. Throws AppError Internal
// when the folder cannot be made or pg_dump cannot be started.
Snapshot create_snapshot(platform::pg::Pool& pool, const platform::Uuid& user_id, const Archives& archives,
                         std::stop_token stop = {});

class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped") {}
};

// Stores an uploaded archive: its name must end with ".dump", then `write_into` writes the
// bytes into the reserved "<name>.partial", which must begin with the archive magic and whose
// table of contents must pass checked_table_of_contents; then it gets its name. Throws AppError BadRequest
// "Only .dump files are accepted", "File does not appear to be a valid snapshot archive"; Internal "Failed to
// write imported snapshot: ".
Snapshot import_snapshot(platform::pg::Pool& pool, const platform::Uuid& user_id, const Archives& archives,
                         const std::string& uploaded_name, std::uint64_t size,
                         const std::function<void(const std::filesystem::path&)>& write_into);

// Removes the caller's archive, its file first. NotFound "not found".
void delete_snapshot(platform::pg::Pool& pool, const platform::Uuid& user_id,
                     const platform::Uuid& snapshot_id, const std::filesystem::path& folder);

// Replaces the live database by the content of the caller's completed archive. Every archive is
// foreign: its table of contents is checked, it is loaded into a fresh database by a restore role
// without superuser or server-program rights, and its definitions must equal those this build
// makes (a reference database migrated to the archive's version beside it) before anything of
// ours runs there; the live list of archives is copied in before the swap. `rows` reads the
// archive's row; `live` is the pool on the live database, paused during the swap. Throws
// AppError: NotFound "not found", BadRequest "Cannot restore a failed snapshot", "Snapshot file
// not found on disk", "Archive is not a snapshot of this system", "Snapshot was taken by a newer
// version", "Restore refused: " + pg_restore's first line, a refused entry or definition;
// Internal "Restore failed: " + the cause. Every failure leaves the live database as
// it was. One restore runs at a time in the process. `after_swap` runs once the live pool
// serves the restored content (to read settings that the process keeps); what it throws is
// logged, the restore stands.
void restore_snapshot(platform::pg::Pool& rows, const platform::Uuid& user_id,
                      const platform::Uuid& snapshot_id, const Archives& archives, platform::pg::Pool& live,
                      const std::function<void()>& after_swap = {});

// Runs while a restore holds the live pool paused, before the renames (tests hold it there).
void set_swap_hook(std::function<void()> hook);

// The first reading of every archive, taken here or uploaded: `listing` is what
// `pg_restore --list` printed. Only the kinds of entry our snapshots hold (types, functions,
// tables and their data, sequences, defaults, constraints, indexes, triggers, comments,
// extensions), in the schema public, pass; answers the listing for `--use-list`, without the
// extension entries and their tables' data (the extensions are this build's, made before a load)
// and without grants. Throws AppError BadRequest naming the first other entry.
std::string checked_table_of_contents(std::string_view listing);

// Start-up: removes what an interrupted take, upload or restore left in the snapshots folder
// (files ending in ".partial"). Logs and goes on.
void remove_partial_files(const std::filesystem::path& folder);

// Start-up, before a pool opens on the database at `database_url`: drops the databases an
// interrupted restore left (<name>_restore_* and <name>_replaced_*). Logs and goes on.
void drop_leftover_databases(const std::string& database_url);

// Retention, user by user: removes the rows of archives older than their owner's
// retention_days, then their files. A user whose statement fails is logged and skipped.
void cleanup_expired_snapshots(platform::pg::Pool& pool, const std::filesystem::path& folder);
// One scheduler pass: retention, then an archive for every due user.
void run_scheduler_pass(platform::pg::Pool& pool, const Archives& archives, std::stop_token stop);
// The scheduler: a pass `interval` after start and `interval` after each pass ends, until
// the task is stopped.
platform::Task start_scheduler(std::shared_ptr<platform::pg::Pool> pool, Archives archives,
                               std::chrono::milliseconds interval = std::chrono::seconds(300));

}  // namespace zarvo_backend::services::snapshot_service
