#pragma once
// Each user's agent defaults: the one row of `user_agent_defaults`, made by the first
// write of any of its columns. A user without a row reads as the column defaults.
//
// Every operation runs one statement on the pool it is given and throws the database
// client's error (platform::pg::Error) when that fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::user_agent_defaults_service {

// Programs the agent's shell tools run without asking, before the user's additions. The
// settings screen shows the list as it stands ("pnpm" twice included). Several of them
// run other programs (env, xargs, find, make, interpreters), so a deny test must look at
// every segment of a command line and at the arguments of such wrappers.
// clang-format off
inline constexpr std::array<std::string_view, 101> kKnownBinaries = {
    "cargo", "npm", "yarn", "pnpm", "npx", "node", "python", "python3", "pip", "pip3", "go", "rustc",
    "rustup", "git", "sed", "awk", "jq", "perl", "ruby", "psql", "sqlite3", "docker", "docker-compose",
    "deno", "bun", "tsc", "eslint", "prettier", "rustfmt", "cargo-fmt", "cargo-clippy", "cargo-nextest",
    "make", "cmake", "gcc", "g++", "clang", "clang++", "vite", "webpack", "esbuild", "tailwindcss", "postcss",
    "sass", "lessc", "wasm-pack", "trunk", "svelte-kit", "next", "nuxt", "ng", "nx", "turbo", "cargo-expand",
    "cargo-audit", "cargo-deny", "cargo-outdated", "cargo-tarpaulin", "cargo-llvm-cov", "wasm-bindgen",
    "wasm-opt", "flatpak", "snap", "brew", "pnpm", "pnpx", "which", "source", "export", "echo", "cd",
    "printf", "cat", "head", "tail", "wc", "sort", "uniq", "grep", "find", "xargs", "dirname", "basename",
    "ls", "env", "printenv", "pwd", "type", "command", "test", "true", "false", "file", "stat", "du", "df",
    "tree", "realpath", "readlink", "mkdir", "touch",
};
// clang-format on

// Programs that always need the user's approval, before the user's additions.
inline constexpr std::array<std::string_view, 14> kDenylistedBinaries = {
    "rm",      "sudo",  "dd",   "chmod", "chown",  "chgrp", "kill",
    "killall", "pkill", "mkfs", "fdisk", "parted", "mount", "umount"};

std::vector<std::string> known_binaries();
std::vector<std::string> denylisted_binaries();

// The user's additions to the built-in lists; empty without a row.
std::vector<std::string> get_command_allowlist(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::vector<std::string> get_command_denylist(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The preferred shell: none without a row, for NULL and for a text that is blank once
// trimmed; else the stored text unchanged.
std::optional<std::string> get_agent_shell(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The legacy default tool selection: none without a row and for an empty list.
std::optional<std::vector<std::string>> get_default_tools(platform::pg::Pool& pool,
                                                          const platform::Uuid& user_id);

// The default read-folder roots: none without a row and for NULL; an empty list is a
// choice of no folders.
std::optional<std::vector<std::string>> get_default_fs_roots(platform::pg::Pool& pool,
                                                             const platform::Uuid& user_id);

std::optional<platform::Uuid> get_default_preset_id(platform::pg::Pool& pool, const platform::Uuid& user_id);
std::optional<platform::Uuid> get_default_persona_id(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The flagged project roots in the order they were saved; empty without a row.
std::vector<std::string> get_project_roots(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Single-column upserts: a new row gets the other columns' defaults, an existing row
// changes only the column and `updated_at`.
void set_command_allowlist(platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const std::vector<std::string>& binaries);
void set_command_denylist(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const std::vector<std::string>& binaries);
void set_project_roots(platform::pg::Pool& pool, const platform::Uuid& user_id,
                       const std::vector<std::string>& roots);
// How many history messages a new conversation takes into its next turn: the stored value,
// kDefaultNextTurnN without a row. The database keeps it within 0 to 1000.
inline constexpr std::int32_t kDefaultNextTurnN = 5;
std::int32_t get_default_next_turn_n(platform::pg::Pool& pool, const platform::Uuid& user_id);
void set_default_next_turn_n(platform::pg::Transaction& tx, const platform::Uuid& user_id, std::int32_t n);
// The settings screen's writers. A list of tools replaces the default list; none empties an
// existing row's list (no row: nothing). An id or none sets or clears the default preset or
// persona (the foreign keys check the ids). A list of folders replaces the default folders;
// none sets an existing row's column to NULL (no preference).
void set_default_tools(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                       const std::optional<std::vector<std::string>>& tools);
void set_default_preset_id(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                           const std::optional<platform::Uuid>& preset_id);
void set_default_persona_id(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                            const std::optional<platform::Uuid>& persona_id);
void set_default_fs_roots(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                          const std::optional<std::vector<std::string>>& roots);
// None stores NULL (the tool's default shell).
void set_agent_shell(platform::pg::Pool& pool, const platform::Uuid& user_id,
                     const std::optional<std::string>& shell);

}  // namespace zarvo_backend::services::user_agent_defaults_service
