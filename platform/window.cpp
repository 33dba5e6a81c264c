/*
 * Puts a WebKit view into a GTK window and ties their signals to the callbacks of WindowConfig.
 * Page requests reach the application through serve_scheme and page messages through
 * on_script_message, while run_javascript and call_javascript carry script the other way. The
 * signal handlers get a raw pointer to Impl, so the destructor disconnects them before Impl goes.
 * Once GTK destroys the window, on_destroy clears the window and view pointers, and the methods
 * test these before touching a widget. SIGINT and SIGTERM arrive through a descriptor watched by
 * the main loop and take the same closing path as the close button.
 */
#include "platform/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <cstdlib>
#include <stdexcept>

namespace platform::window {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Takes ownership of a g_malloc'ed string.
std::string take_gstring(char* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

// JSON text of a script value; undefined and values without a JSON form give "null".
std::string value_json(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return "null";
  std::string json = take_gstring(jsc_value_to_json(value, 0));
  // An empty script string has the JSON text of two quotes, so empty text here can only mean that
  // there was no JSON form.
  return json.empty() ? "null" : json;
}

// data is the heap copy of config.serve that the constructor handed to the web context. The
// callback is asked at once, on the thread of the main loop, so a slow one holds up the window.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto& serve = *static_cast<SchemeHandler*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<SchemeReply> reply = serve(path ? path : "/");
  if (!reply) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gssize>(reply->body.size());
  // g_bytes_new copies the body: reply dies when this function returns, but WebKit may read the
  // stream later.
  GBytes* bytes = g_bytes_new(reply->body.data(), reply->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, reply->content_type.c_str());
  // Drops only our own references; the request keeps the stream as long as it needs it, and the
  // stream keeps the bytes.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void delete_scheme_handler(gpointer data) {
  delete static_cast<SchemeHandler*>(data);
}

// Carries the callback across the asynchronous call: allocated in call_javascript, freed in
// script_call_finished.
struct ScriptCall {
  std::function<void(ScriptResult)> done;
};

void script_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership first, so the call is freed on every way out, also when done is empty.
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ScriptResult out;
  // On failure value holds the plain error message, not JSON, so a receiver must look at ok before
  // parsing it.
  if (error) {
    out.value = error->message ? error->message : "script failed";
    g_error_free(error);
  } else {
    out.ok = true;
    out.value = value_json(value);
  }
  if (value) g_object_unref(value);
  if (call->done) call->done(std::move(out));
}

}  // namespace

// Its address is the data of every GTK handler below, so it must stay in place while they are
// connected; living on the heap behind impl_ gives it that. owner stays valid because Window can
// be neither copied nor moved.
struct Window::Impl {
  Window* owner = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;  // null once destroyed
  // Not owned here: the toplevel took the reference when the view was added, so the view goes with
  // it and is cleared together with window.
  WebKitWebView* view = nullptr;
  // This and content each hold one reference of ours, released in the destructor even if the
  // window was closed long before.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<void()> load_finished;
  std::function<void(int)> signal_received;
  int signal_fd = -1;
  guint signal_source = 0;
  // True only while gtk_main runs in run(), so that on_destroy does not try to quit a loop that
  // was never started.
  bool running = false;
  bool ran = false;

  // ExitRequested goes out while the window still exists. Returning FALSE then lets GTK destroy
  // it, which leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->config.on_event) self->config.on_event(AppEvent::ExitRequested);
    return FALSE;  // let the window close
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (self->running) gtk_main_quit();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->load_finished) self->load_finished();
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->config.on_message) return;
    const std::string json = value_json(webkit_javascript_result_get_js_value(result));
    self->config.on_message(*self->owner, json);
  }

  static gboolean on_signal_fd(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    signalfd_siginfo info{};
    // The descriptor does not block, so the loop drains what is pending and ends when read returns
    // -1. With SIGINT and SIGTERM both waiting, one wake-up reports both.
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (self->signal_received) self->signal_received(static_cast<int>(info.ssi_signo));
      self->owner->request_exit();
    }
    // Keeps the source installed, so signal_source stays a valid id for the destructor to remove.
    return G_SOURCE_CONTINUE;
  }
};

bool has_display() {
  return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

bool init_toolkit() {
  // Other threads may already run and format numbers: the locale stays "C".
  static const bool ready = [] {
    // Must come before gtk_init_check, which would otherwise set the locale from the environment.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ready;
}

// The scheme, the init script and the message handler are in place before start_url is loaded at
// the end, so the first page already finds them all.
Window::Window(WindowConfig config) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.owner = this;
  d.config = std::move(config);

  // A context of our own per window, so the scheme handler is this window's.
  d.context = webkit_web_context_new();
  if (!d.config.scheme.empty() && d.config.serve) {
    // The context gets its own copy of the callback because it is reference counted and may
    // outlive this Window; it frees the copy through delete_scheme_handler.
    webkit_web_context_register_uri_scheme(d.context, d.config.scheme.c_str(), serve_scheme,
                                           new SchemeHandler(d.config.serve), delete_scheme_handler);
  }

  d.content = webkit_user_content_manager_new();
  if (!d.config.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(d.config.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(d.content, script);
    webkit_user_script_unref(script);
  }
  if (!d.config.message_handler.empty()) {
    // The part after "::" limits the signal to this one handler name. Connecting before
    // registering means no message can arrive without a listener.
    const std::string signal = "script-message-received::" + d.config.message_handler;
    g_signal_connect(d.content, signal.c_str(), G_CALLBACK(Impl::on_script_message), &d);
    if (!webkit_user_content_manager_register_script_message_handler(d.content,
                                                                     d.config.message_handler.c_str()))
      throw std::runtime_error("could not register the script message handler " + d.config.message_handler);
  }

  // Both properties can be set only while the view is being constructed.
  d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context,
                                        "user-content-manager", d.content, nullptr));
  if (!d.config.user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(d.view), d.config.user_agent.c_str());
  g_signal_connect(d.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &d);

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!d.config.name.empty()) gtk_widget_set_name(d.window, d.config.name.c_str());
  gtk_window_set_title(GTK_WINDOW(d.window), d.config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(d.window), d.config.width, d.config.height);
  if (d.config.min_width > 0 || d.config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = d.config.min_width;
    hints.min_height = d.config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(d.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
  g_signal_connect(d.window, "delete-event", G_CALLBACK(Impl::on_delete), &d);
  g_signal_connect(d.window, "destroy", G_CALLBACK(Impl::on_destroy), &d);
  gtk_widget_show_all(d.window);

  if (!d.config.start_url.empty()) webkit_web_view_load_uri(d.view, d.config.start_url.c_str());
}

Window::~Window() {
  Impl& d = *impl_;
  // The source goes before its descriptor is closed, or the main loop could poll a closed or
  // reused number.
  if (d.signal_source) g_source_remove(d.signal_source);
  if (d.signal_fd >= 0) close(d.signal_fd);
  if (d.view) g_signal_handlers_disconnect_by_data(d.view, &d);
  g_signal_handlers_disconnect_by_data(d.content, &d);
  if (d.window) {
    // Disconnected first, so that destroying the window here does not call on_destroy back into an
    // object being torn down.
    g_signal_handlers_disconnect_by_data(d.window, &d);
    gtk_widget_destroy(d.window);
  }
  g_object_unref(d.content);
  g_object_unref(d.context);
}

void Window::run() {
  Impl& d = *impl_;
  assert(!d.ran && "Window::run is called once");
  d.ran = true;
  // If the window was closed before run(), no destroy signal would come to end the loop, so it is
  // skipped; Exit is still sent.
  if (d.window) {
    d.running = true;
    gtk_main();
    d.running = false;
  }
  if (d.config.on_event) d.config.on_event(AppEvent::Exit);
}

void Window::request_exit() {
  Impl& d = *impl_;
  if (d.window) {
    // Asks for a close instead of destroying the window, so on_delete runs and sends ExitRequested
    // before on_destroy ends the loop.
    gtk_window_close(GTK_WINDOW(d.window));
  } else if (d.running) {
    gtk_main_quit();
  }
}

// received is called from the main loop, not from an asynchronous signal handler, so it may
// allocate, lock and use the window.
void Window::close_on_signals(std::function<void(int)> received) {
  Impl& d = *impl_;
  assert(d.signal_fd < 0 && "close_on_signals is called once");
  d.signal_received = std::move(received);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Without SFD_NONBLOCK the read loop in on_signal_fd would hang the main thread after the last
  // pending signal.
  d.signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (d.signal_fd < 0) throw std::runtime_error("could not open a signalfd for SIGINT and SIGTERM");
  d.signal_source = g_unix_fd_add(d.signal_fd, G_IO_IN, Impl::on_signal_fd, &d);
}

void Window::load_uri(const std::string& uri) {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, uri.c_str());
}

// No completion callback is passed, so the result and any script error are dropped; use
// call_javascript to learn of them.
void Window::run_javascript(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// With the window closed, done runs before this returns; otherwise it runs later from the main
// loop. Callers must be ready for both.
void Window::call_javascript(const std::string& body, std::function<void(ScriptResult)> done) {
  if (!impl_->view) {
    if (done) done(ScriptResult{false, "the window is closed"});
    return;
  }
  // Released to WebKit as a raw pointer; script_call_finished deletes it.
  auto* call = new ScriptCall{std::move(done)};
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, script_call_finished,
                                                 call);
}

// One callback is kept: a later call replaces it, and an empty function turns the notice off.
void Window::on_load_finished(std::function<void()> callback) {
  impl_->load_finished = std::move(callback);
}

// After the window is closed this falls back to the title it was configured with.
std::string Window::title() const {
  if (!impl_->window) return impl_->config.title;
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}

void show_error_dialog(const std::string& title, const std::string& body) {
  // The texts go through "%s" so that a percent sign in them is shown and not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Runs a nested main loop, so other sources and their callbacks may still be served while this
  // call waits.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace platform::window
