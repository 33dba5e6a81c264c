#pragma once
// Seeds: a portable copy of a user's entity schema and rows. The export builds one from a
// single read-only snapshot of the database; the import applies one in a single transaction
// under a per-user lock, so an import that fails or is killed half-way leaves nothing, and two
// imports of one user take turns. The pure helpers decide which rows are duplicates, which may
// update stored rows, whether a stored type may take a seed type's rows, and how references to
// rows the seed does not carry travel.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "models/sync/seed_records.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::seed_service {

using models::orchestration::CustomEntityType;
using models::orchestration::FieldDefinition;

// ---- Pure helpers ------------------------------------------------------------------------------

// The field definitions of a stored or seed value; a value that is not an array, or an array with
// an element that does not read, gives none.
std::vector<FieldDefinition> parse_field_defs(const boost::json::value& field_definitions);

// The duplicate key of a row: the compact JSON array of [name, comparable text] pairs of every
// field that is not a default column, sorted by name then text (UTF-8 bytes), U+0000 standing
// for a value without comparable text. Two rows with equal fingerprints are duplicates.
std::string row_fingerprint(const boost::json::value& data, const std::vector<FieldDefinition>& fields);

// The comparable texts of the row's values under the match-key names, in key order; none when a
// value has none (missing, null or blank).
std::optional<std::vector<std::string>> match_key_values(const boost::json::value& data,
                                                         const std::vector<std::string>& keys);

// Whether a stored type's field definitions (first) may take a seed type's rows (second): the
// members name, field_type, required, options, reference_entity_type_id, reference_cardinality,
// validation and custom_type_id of each definition, the lists sorted by name, compared as JSON
// (1 and 1.0 differ). Values that are not arrays count as empty lists.
bool field_definitions_match(const boost::json::value& existing, const boost::json::value& incoming);

// The row data with every reference field whose value is an object holding "_detached_ref" set to
// null.
boost::json::value clean_reference_values(boost::json::value data,
                                          const std::vector<FieldDefinition>& fields);

// Row data of the types whose rows label detached references, by (type id, row id).
using RowIndex = std::map<std::pair<platform::Uuid, platform::Uuid>, boost::json::value>;

// Rewrites, in place, each reference field's value that is a UUID text naming a row of a type
// of `type_names` whose name is not carried into {"_detached_ref": {"label", "target_id",
// "target_type"}}; returns how many it rewrote.
std::uint64_t rewrite_excluded_refs_to_detached(
    boost::json::value& data, const std::vector<FieldDefinition>& fields,
    const std::unordered_map<platform::Uuid, std::string>& type_names,
    const std::unordered_set<std::string>& carried, const RowIndex& rows);

// The id a UUID text names in one of its standard forms (hyphenated, 32 hex digits, braced, URN,
// any case); none for other text.
std::optional<platform::Uuid> parse_uuid_text(std::string_view text);

// ---- Export ------------------------------------------------------------------------------------

// The caller's seed: every type, or those the selection names (schema-only ones without rows),
// with their groups, relationships and own custom field types, read in one read-only
// repeatable-read transaction. Throws AppError (database) when a read fails.
SeedExport export_seed_with_selection(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const std::optional<SeedSelection>& selection);

// Writes the seed as one gzip member (level 6) into `folder` (created with its parents) under
// "zarvo_seed_<UTC %Y%m%d_%H%M%S>.json.gz", or, when that name is taken, with "_<8 hex>" before
// ".json.gz"; through a temporary file renamed into place, so no reader sees half a file. Throws
// AppError: internal "Failed to serialize seed: …", "gzip write failed: …"; bad request "Cannot
// create export directory '<folder>': …", "Failed to write export to '<file>': …".
SeedExportResult write_seed_file(const SeedExport& seed, const std::filesystem::path& folder);

// The folder of seed files: the trimmed seed_export_dir setting when not blank, else
// `snapshots_dir`.
std::filesystem::path seed_export_folder(const std::optional<std::string>& seed_export_dir,
                                         const std::string& snapshots_dir);

// ---- Import ------------------------------------------------------------------------------------

// What an uploaded seed file holds: gzip data (by its magic bytes) is inflated, up to 1 GiB,
// then the JSON is read. Throws AppError bad request "gzip decode failed: …" or "Failed to parse
// seed file '<name>': …".
inline constexpr std::size_t kInflatedSeedLimit = std::size_t{1} << 30;
SeedExport read_seed_file(std::string_view content, std::string_view file_name,
                          std::size_t inflated_limit = kInflatedSeedLimit);

// Applies a seed to the caller's workspace: version check, custom field types, groups, entity
// types with their rows (in `mode`), relationships; all in one transaction, serialised with the
// caller's other imports. Throws AppError: bad request "Unsupported seed version: <v>. Expected 1
// or 2.", "Failed to merge rows into '<type>': …", "Failed to import rows for '<type>': …", and
// the errors of the services it calls; nothing is written then.
SeedImportResult import_seed(platform::pg::Pool& pool, const platform::Uuid& user_id, const SeedExport& seed,
                             SeedImportMode mode);

// The counts of one type's row import.
struct RowCounts {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  // "replace": stored rows the seed does not carry, deleted, and the references to them that their
  // deletion cleared.
  std::uint64_t deleted = 0;
  std::uint64_t references_cleared = 0;
};

// Where the seed's rows went, by their source ids: a created row's own id, or the stored row
// that a skipped or updating seed row matched.
using RowIdMap = std::unordered_map<platform::Uuid, platform::Uuid>;

// The rows of one seed type into `type`, inside the import's transaction, through the row service's
// batched writes (each created and updated row logged, one savepoint and one history INSERT per
// batch). "replace" updates in place the stored rows whose id a seed row carries (the row then
// holds exactly the seed row's values), creates the others and deletes the stored rows the seed
// lacks; references to the rows kept stay. `row_ids` (possibly
// empty) holds the source ids beside the rows; the rows' new or matched ids are added to `placed`.
RowCounts import_type_rows(platform::pg::Pool& pool, platform::pg::Transaction& tx,
                           const platform::Uuid& user_id, const CustomEntityType& type,
                           const std::vector<boost::json::value>& rows,
                           const std::vector<platform::Uuid>& row_ids, SeedImportMode mode, RowIdMap& placed);
RowCounts skip_duplicate_rows(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                              const CustomEntityType& type, const std::vector<FieldDefinition>& fields,
                              const std::vector<boost::json::value>& rows,
                              const std::vector<platform::Uuid>& row_ids, RowIdMap& placed);
RowCounts merge_by_match_key(platform::pg::Pool& pool, platform::pg::Transaction& tx,
                             const platform::Uuid& user_id, const CustomEntityType& type,
                             const std::vector<FieldDefinition>& fields,
                             const std::vector<boost::json::value>& rows,
                             const std::vector<platform::Uuid>& row_ids,
                             const std::vector<std::string>& match_keys, RowIdMap& placed);

}  // namespace zarvo_backend::services::seed_service
