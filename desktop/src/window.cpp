/*
 * Sets up the desktop window: serves the built-in UI files to it, answers the messages its page
 * sends, and ties its exit to stopping the database. create_main_window wires these parts together
 * as callbacks, and run_window runs the window until it ends. A page call travels from the
 * injected script as JSON to dispatch_ipc, and the answer returns as a line of JavaScript that
 * settles the promise waiting under the same id. The lookup and message functions need no window,
 * so they can be called on their own.
 */
#include "window.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>

namespace zarvo_desktop {

namespace {

constexpr std::string_view kTarget = "zarvo_desktop";
// The one command the page can call; other names are answered with "not found". The missing-key
// text in dispatch_ipc spells the name out again, so a rename has to reach it too.
constexpr std::string_view kCommand = "log_frontend";

// Exact, case-sensitive match. The pointer leads into the table's own storage and lives as long as
// that does; null means no such path.
const UiFile* find_file(std::span<const UiFile> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(), [&](const UiFile& f) { return f.path == path; });
  return it == table.end() ? nullptr : &*it;
}

// How a JSON value's kind reads in an argument error.
std::string_view kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    // Boost.JSON parses an integer as int64 and turns to uint64 only above that range, so both
    // read as the same kind.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "integer";
    case boost::json::kind::double_:
      return "floating point";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

// Returns the text with its quotes and escapes, so a message holding quotes or line breaks can be
// pasted into a script as one literal.
std::string json_string(std::string_view text) {
  return boost::json::serialize(boost::json::value(text));
}

// `id` must already be JSON text, while `message` is plain text and is quoted here.
IpcAnswer fail(std::string id, std::string_view message) {
  return IpcAnswer{std::move(id), false, json_string(message)};
}

std::string argument_error(std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) +
         "`: " + std::string(reason);
}

// Calls wait in `pending` under ids counted from 1. __settle removes the entry before settling it,
// so a second answer to the same id does nothing; if posting throws, the entry is dropped and the
// promise rejects at once. The first line keeps a repeated injection from replacing the map and
// losing the calls in it.
constexpr std::string_view kInitScript = R"js((() => {
  if (window.zarvo) return;
  const pending = new Map();
  let nextId = 1;
  const api = {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          window.webkit.messageHandlers.ipc.postMessage({ cmd, args, id });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    __settle(id, ok, payload) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(payload); else call.reject(payload);
    },
  };
  Object.defineProperty(window, "zarvo", { value: Object.freeze(api) });
})();
)js";
// The raw string cannot take in kIpcHandler, so the name is written out inside it; this stops the
// build when only one of them is renamed.
static_assert(kIpcHandler == "ipc" &&
                  kInitScript.find("messageHandlers.ipc.postMessage") != std::string_view::npos,
              "the page script posts to the registered handler");

}  // namespace

std::string user_agent() {
  return "Qelmar-Desktop " + std::string(kShellName);
}

// Table paths begin with '/'. "/settings" tries "/settings", "/settings.html" and
// "/settings/index.html", then falls back to "/index.html", so a route known only to the page's
// own script still loads the page. The result is null only when the table has no "/index.html"
// either.
const UiFile* resolve_ui_path(std::span<const UiFile> table, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string p = path.empty() ? std::string("index.html") : std::string(path);
  for (const std::string& candidate : {"/" + p, "/" + p + ".html", "/" + p + "/index.html"}) {
    if (const UiFile* f = find_file(table, candidate)) return f;
  }
  return find_file(table, "/index.html");
}

const UiFile* resolve_ui_path(std::string_view path) {
  return resolve_ui_path(ui_files(), path);
}

std::string_view ui_content_type(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "/v1.2/data" has none.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // Keep the count equal to the entries: one too low does not compile, and one too high adds an
  // empty pair that a name ending in a dot would match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

// Matching is case-sensitive, and an unknown level is logged as Info rather than refused.
platform::log::Level frontend_level(std::string_view level) {
  using platform::log::Level;
  if (level == "error") return Level::Error;
  if (level == "warn") return Level::Warn;
  if (level == "debug") return Level::Debug;
  if (level == "trace") return Level::Trace;
  return Level::Info;
}

void log_frontend(std::string_view level, std::string_view message, std::optional<std::string_view> source) {
  platform::log::emit(frontend_level(level), "frontend", message,
                      {platform::log::str("source", std::string(source.value_or("frontend")))});
}

// Gives no answer only when the text is not a JSON object with an id, since then no waiting call
// can be named. Later errors become a failed answer that rejects the page's promise.
std::optional<IpcAnswer> dispatch_ipc(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value message = boost::json::parse(json, ec);
  const boost::json::object* request = ec ? nullptr : message.if_object();
  const boost::json::value* id = request ? request->if_contains("id") : nullptr;
  if (!id) {
    platform::log::warn(kTarget, "Ignoring an IPC message without an id");
    return std::nullopt;
  }
  // Kept as JSON text, so whatever kind of value the page sent goes back unchanged: 7 returns as
  // 7, "7" with its quotes.
  std::string id_json = boost::json::serialize(*id);

  const boost::json::value* cmd = request->if_contains("cmd");
  if (!cmd || !cmd->is_string()) return fail(std::move(id_json), "invalid IPC message: no command name");
  if (cmd->get_string() != kCommand) {
    return fail(std::move(id_json), "command " + std::string(cmd->get_string()) + " not found");
  }

  // Stands in when args is absent or not an object, so such a call ends in the missing-key error
  // for "level".
  static const boost::json::object kNoArgs;
  const boost::json::value* args_value = request->if_contains("args");
  const boost::json::object& args =
      args_value && args_value->is_object() ? args_value->get_object() : kNoArgs;

  // level, then message: both required strings.
  std::array<std::string_view, 2> texts;
  const std::array<std::string_view, 2> keys{"level", "message"};
  // The first bad key decides the answer. With {"level": 5} the page gets "invalid args `level`
  // for command `log_frontend`: invalid type: integer, expected a string", and "message" is not
  // looked at.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const boost::json::value* v = args.if_contains(keys[i]);
    if (!v) {
      return fail(std::move(id_json), argument_error(keys[i], "command log_frontend missing required key " +
                                                                  std::string(keys[i])));
    }
    if (!v->is_string()) {
      return fail(std::move(id_json), argument_error(keys[i], "invalid type: " + std::string(kind_of(*v)) +
                                                                  ", expected a string"));
    }
    // A view into `message`, which therefore has to live until the log call below.
    texts[i] = v->get_string();
  }
  // source: a string, or null/absent for the default.
  std::optional<std::string_view> source;
  if (const boost::json::value* v = args.if_contains("source"); v && !v->is_null()) {
    if (!v->is_string()) {
      return fail(std::move(id_json), argument_error("source", "invalid type: " + std::string(kind_of(*v)) +
                                                                   ", expected a string or null"));
    }
    source = v->get_string();
  }

  log_frontend(texts[0], texts[1], source);
  return IpcAnswer{std::move(id_json), true, "null"};
}

// id and payload go in unquoted because both are already JSON. A successful call with id 7 gives
// window.zarvo && window.zarvo.__settle(7, true, null); and the leading test skips a page without
// the script.
std::string ipc_answer_script(const IpcAnswer& answer) {
  return "window.zarvo && window.zarvo.__settle(" + answer.id + ", " + (answer.ok ? "true" : "false") + ", " +
         answer.payload + ");";
}

std::string_view ipc_init_script() {
  return kInitScript;
}

void exit_hook(DatabaseSlot& slot, platform::window::AppEvent event) {
  switch (event) {
    case platform::window::AppEvent::ExitRequested:
    case platform::window::AppEvent::Exit:
      // Whichever comes first takes the server out of the slot and stops it.
      stop_embedded_postgres(slot);
      break;
  }
}

// Port 3013 adds "?port=3013". Without an embedded server there is no port, and the plain address
// is used.
std::string start_url(std::optional<std::uint16_t> server_port) {
  std::string url(kStartUrl);
  if (server_port) url += "?port=" + std::to_string(*server_port);
  return url;
}

std::unique_ptr<platform::window::Window> create_main_window(std::shared_ptr<DatabaseSlot> slot,
                                                             std::optional<std::uint16_t> server_port) {
  platform::window::WindowConfig config;
  config.name = kWindowLabel;
  config.title = kWindowTitle;
  config.width = kWindowWidth;
  config.height = kWindowHeight;
  config.min_width = kWindowMinWidth;
  config.min_height = kWindowMinHeight;
  config.user_agent = user_agent();
  config.scheme = kUiScheme;
  config.serve = [](std::string_view path) -> std::optional<platform::window::SchemeReply> {
    const UiFile* file = resolve_ui_path(path);
    if (!file) return std::nullopt;
    // The type follows the file found, not the path asked for: "/settings" served from
    // "/settings.html" must go out as text/html, not as octet-stream.
    return platform::window::SchemeReply{std::string(file->bytes), std::string(ui_content_type(file->path))};
  };
  config.message_handler = kIpcHandler;
  config.on_message = [](platform::window::Window& window, std::string_view json) {
    if (auto answer = dispatch_ipc(json)) window.run_javascript(ipc_answer_script(*answer));
  };
  config.init_script = ipc_init_script();
  config.start_url = start_url(server_port);
  // The callback owns a share of the slot, so the slot lasts as long as the window can still
  // report events.
  config.on_event = [slot = std::move(slot)](platform::window::AppEvent event) { exit_hook(*slot, event); };
  return std::make_unique<platform::window::Window>(std::move(config));
}

void run_window(std::shared_ptr<DatabaseSlot> slot, std::optional<std::uint16_t> server_port) {
  platform::log::info(kTarget, "Opening the window \"{}\" on {}", kWindowLabel, start_url(server_port));
  auto window = create_main_window(std::move(slot), server_port);
  // Registered before run(), which holds this thread until the window ends. The callback itself
  // only logs.
  window->close_on_signals([](int signal) {
    platform::log::info(kTarget, "Received {}, closing the window", signal == SIGINT ? "SIGINT" : "SIGTERM");
  });
  window->run();
}

void show_failure_dialog(const std::string& title, const std::string& body) {
  platform::window::show_error_dialog(title, body);
}

}  // namespace zarvo_desktop
