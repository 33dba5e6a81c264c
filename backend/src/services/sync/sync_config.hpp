#pragma once
// The per-connection sync settings: the remote address, the poll interval and the peer secret of
// each named connection, from the environment (ZARVO_CONN_<ID>_SYNC_URL, _SYNC_INTERVAL,
// _SYNC_SECRET), else from the connection's block in sync.toml of the home folder, else the
// defaults (none, 5 s, none). The secret is what both installations of a pair hold: the sender
// sends it, the receiver's push, schema push and pull refuse a request without it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection_registry.hpp"
#include "models/sync/outgoing_records.hpp"

namespace zarvo_backend::services::sync_service {

// ZARVO_HOME when set (valid UTF-8), else ~/.zarvo, else .zarvo under the working folder.
std::filesystem::path sync_home();

// "ZARVO_CONN_" + the id upper-cased over all of Unicode (other characters kept) + suffix.
std::string connection_variable(std::string_view connection_id, std::string_view suffix);

// An unsigned 64-bit decimal: an optional "+", then digits only; none for anything else.
std::optional<std::uint64_t> read_interval(std::string_view text);

// The [[sync]] blocks of a sync.toml text, in order, each with an id and a URL (others are
// skipped); an interval that is not a non-negative integer reads 5. Throws AppError (bad
// request) for a text that is not TOML.
std::vector<routes::sync::SyncConnectionConfig> parse_sync_toml(std::string_view text);

// The peer secrets of a sync.toml text by connection id (blocks without one are left out). Throws
// AppError (bad request) for a text that is not TOML.
std::map<std::string, std::string> parse_sync_secrets(std::string_view text);

// The connection's peer secret: ZARVO_CONN_<ID>_SYNC_SECRET when set and not empty, else the
// sync_secret of its block in sync.toml (not empty); none otherwise.
std::optional<std::string> read_sync_secret(std::string_view connection_id,
                                            const std::filesystem::path& home);

// The settings of each listed connection, in list order. A sync.toml that is missing or does not
// read gives no saved values (logged when it does not read).
std::vector<routes::sync::SyncConnectionConfig> read_sync_config(
    const std::vector<connection_registry::ConnectionInfo>& connections, const std::filesystem::path& home);

// The text of sync.toml for these settings: one [[sync]] block of four settings per connection
// (a fifth, sync_secret, when `secrets` holds one for it), in order, separated by an empty line;
// an empty list gives an empty text.
std::string render_sync_config(const std::vector<routes::sync::SyncConnectionConfig>& connections,
                               const std::map<std::string, std::string>& secrets = {});

// Writes the settings to sync.toml in `home` (mode 0600) through a temporary file renamed over it
// (the folder is not created). A connection without `sync_secret` keeps the secret saved for it;
// an empty one removes it. Throws AppError: bad request for an interval beyond TOML's integers
// (2^63 - 1), before anything is written; internal "Failed to write sync config: <system text>".
std::filesystem::path write_sync_config(const std::vector<routes::sync::SyncConnectionUpdate>& connections,
                                        const std::filesystem::path& home);

}  // namespace zarvo_backend::services::sync_service
