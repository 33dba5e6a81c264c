#pragma once
// A native window holding one web view, over GTK 3 and WebKitGTK: pages come from an
// application URL scheme answered by a callback, scripts of the page talk to us
// through one script message handler, and we answer by running script in the page.
// Also the toolkit's main loop, SIGINT/SIGTERM as a close request, and a modal error
// dialog. No GTK type appears here; everything runs on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::window {

// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool has_display();

// Opens the display and initialises the toolkit (once per process; later calls give
// the first answer). Leaves the process locale alone. False when the display cannot
// be opened. Call it on the main thread before any other function of this file.
bool init_toolkit();

// Events of the application's life, in this order: ExitRequested when the window is
// asked to close (by the user, request_exit() or a signal), Exit when the main loop
// has ended. The callback cannot cancel them.
enum class AppEvent { ExitRequested, Exit };

// A file served under the application's scheme.
struct SchemeReply {
  std::string body;
  std::string content_type;
};
// Given the request's path ("/index.html"), the reply, or nullopt for "not found".
using SchemeHandler = std::function<std::optional<SchemeReply>(std::string_view path)>;

class Window;

struct WindowConfig {
  std::string name;  // the widget name of the toplevel
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string user_agent;  // replaces the web view's whole user agent; empty: the default
  std::string scheme;      // e.g. "app": pages load as app://host/index.html
  SchemeHandler serve;
  // Pages post to window.webkit.messageHandlers.<message_handler>.postMessage(value);
  // on_message receives the value as JSON text.
  std::string message_handler;
  std::function<void(Window& window, std::string_view json)> on_message;
  std::string init_script;  // run in the top frame of every page before its own scripts
  std::string start_url;
  std::function<void(AppEvent event)> on_event;
};

// The outcome of a script run with call_javascript: ok with the value as JSON text
// ("null" for undefined), or not ok with the error's message.
struct ScriptResult {
  bool ok = false;
  std::string value;
};

class Window {
 public:
  // Creates and shows the window and starts loading start_url. Requires init_toolkit().
  explicit Window(WindowConfig config);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the main loop until the window is closed; then sends Exit. Call once.
  void run();
  // Closes the window as its close button does (ExitRequested, then the loop ends).
  void request_exit();
  // From now on SIGINT and SIGTERM close the window: `received` is told the signal
  // number, then request_exit() follows. The two signals must be blocked in every
  // thread of the process (they are read from a signalfd).
  void close_on_signals(std::function<void(int signal)> received);

  void load_uri(const std::string& uri);
  // Runs script in the page without waiting for it.
  void run_javascript(const std::string& script);
  // Runs `body` as the body of an async function in the page; `done` gets the value
  // it returns (awaiting a returned promise) or the error it throws.
  void call_javascript(const std::string& body, std::function<void(ScriptResult result)> done);
  // Called each time a page has finished loading.
  void on_load_finished(std::function<void()> callback);

  std::string title() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A modal error message (error icon, `title` as window title and headline, `body`
// below it, one OK button); returns when it is dismissed. Requires init_toolkit().
void show_error_dialog(const std::string& title, const std::string& body);

}  // namespace platform::window
