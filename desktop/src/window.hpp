#pragma once
// The desktop window "main": the built-in UI served under the app:// scheme, the IPC
// command log_frontend, and the exit hook that stops the embedded PostgreSQL server.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database_slot.hpp"
#include "platform/log.hpp"
#include "platform/window.hpp"

namespace zarvo_desktop {

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Qelmar";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;
inline constexpr std::string_view kShellName = "zarvo-gtk-shell";
inline constexpr std::string_view kUiScheme = "app";
inline constexpr std::string_view kStartUrl = "app://host/index.html";
// The page posts to window.webkit.messageHandlers.<kIpcHandler>.
inline constexpr std::string_view kIpcHandler = "ipc";

// "Qelmar-Desktop", a blank and the shell's name.
std::string user_agent();

// One file of the built-in UI; `path` begins with "/".
struct UiFile {
  std::string_view path;
  std::string_view bytes;
};

// The built-in UI, stored in the executable at build time.
std::span<const UiFile> ui_files();

// The file answering a request for `path` (with or without its leading "/"; the root
// asks for "index.html"): the path unchanged, else with ".html" appended, else with
// "/index.html" appended, else "index.html". Null only when the table has none of them.
const UiFile* resolve_ui_path(std::span<const UiFile> table, std::string_view path);
const UiFile* resolve_ui_path(std::string_view path);

// The content type of a file, from its extension.
std::string_view ui_content_type(std::string_view path);

// "error", "warn", "debug" and "trace" (exactly so) name their level; anything else is INFO.
platform::log::Level frontend_level(std::string_view level);

// Writes one event of the UI: target "frontend", the level from frontend_level, the
// message, and the field source ("frontend" when absent).
void log_frontend(std::string_view level, std::string_view message, std::optional<std::string_view> source);

// The answer to one IPC invocation: the invocation's id, and its result or error, each
// as JSON text.
struct IpcAnswer {
  std::string id;
  bool ok = false;
  std::string payload;
};

// Handles one invocation posted by the page, {cmd, args, id} as JSON text. Only
// "log_frontend" is known; its arguments level, message (strings) and source (string,
// null or absent) are read in this order and the first bad one fails the call with
// nothing logged. Nullopt (after a warning) when the message has no id to answer to.
std::optional<IpcAnswer> dispatch_ipc(std::string_view json);

// The script that settles the page's pending invocation with the answer.
std::string ipc_answer_script(const IpcAnswer& answer);

// The script run in the page before its own: defines zarvo.invoke(cmd, args), which
// posts {cmd, args, id} and returns a promise settled by the answer.
std::string_view ipc_init_script();

// Stops the embedded PostgreSQL server on the first exit event (exit requested or
// exit); later events find the slot empty and do nothing.
void exit_hook(DatabaseSlot& slot, platform::window::AppEvent event);

// The page the window opens: kStartUrl, with "?port=" and the HTTP listener's port when
// there is one, so the page names the address the backend really listens on.
std::string start_url(std::optional<std::uint16_t> server_port);

// The window "main" on the built-in UI, with log_frontend and the exit hook wired in.
// Requires platform::window::init_toolkit().
std::unique_ptr<platform::window::Window> create_main_window(
    std::shared_ptr<DatabaseSlot> slot, std::optional<std::uint16_t> server_port = std::nullopt);

// Opens the window "main" and runs the main loop on the calling (main) thread until
// the window is closed or SIGINT/SIGTERM arrives (both must be blocked in every
// thread). The exit hook runs for both exit events.
void run_window(std::shared_ptr<DatabaseSlot> slot, std::optional<std::uint16_t> server_port);

// The start-up failure dialog: error icon, the title, the body and one OK button.
// Returns when the user dismisses it. Requires platform::window::init_toolkit().
void show_failure_dialog(const std::string& title, const std::string& body);

}  // namespace zarvo_desktop
