#include "main/shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/page_scripts.hpp"
#include "common/json_text.hpp"
#include "main/end_signals.hpp"
#include "platform/known_folders.hpp"

namespace tovalin {

void post_to_gtk(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

constexpr const char* MAIN_LABEL = "main";
constexpr int FATAL_START_EXIT = 101;

// The core's view of the shell. Operations post their window work to the GTK thread,
// where the Shell (which outlives every caller) does it.
class ShellHandle : public AppHandle {
 public:
  ShellHandle(Shell* shell, std::string identifier)
      : shell_(shell), identifier_(std::move(identifier)), folders_(KnownFolders::Create()) {}

  void emit(std::string_view event, std::string payload_json) override {
    post_to_gtk([shell = shell_, event = std::string(event), payload = std::move(payload_json)] {
      shell->dispatch_event(event, payload);
    });
  }
  bool show_main_window() override {
    if (!has_main_window) return false;
    post_to_gtk([shell = shell_] { shell->show_main_window(); });
    return true;
  }
  std::optional<std::filesystem::path> app_config_dir() const override {
    auto roaming = folders_->roaming_app_data();
    if (!roaming) return std::nullopt;
    return *roaming / identifier_;
  }
  std::optional<std::filesystem::path> downloads_dir() const override {
    return folders_->downloads();
  }

  std::atomic<bool> has_main_window{false};

 private:
  Shell* shell_;
  std::string identifier_;
  std::unique_ptr<KnownFolders> folders_;
};

// Holds a pending reply of the page bridge; it is answered and released on the GTK thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    auto* r = reply;
    auto* c = js;
    post_to_gtk([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

std::string size_json(int w, int h) {
  return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
}

}  // namespace

Runtime& Runtime::get() {
  static Runtime* runtime = [] {
    auto* r = new Runtime;
    for (int i = 0; i < RUNTIME_WORKERS; ++i) r->workers.emplace_back([r] { r->io.run(); });
    return r;
  }();
  return *runtime;
}

std::unique_ptr<Shell> Shell::build(ShellBuilder& builder, AppContext context, int argc,
                                    char** argv, std::string& error) {
  // GTK may not rewrite the argument list: the program looks at it as it was given.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    error = display ? std::string("cannot open display ") + display
                    : "cannot open display: DISPLAY is not set";
    return nullptr;
  }
  end_process_on_display_loss(&TrayIcon::remove_image_now);
  std::unique_ptr<Shell> shell(new Shell);
  shell->autostart_ =
      Autostart::Create(context.config->product_name, builder.autostart_args, error);
  if (!shell->autostart_) return nullptr;
  shell->reveal_ = FileReveal::Create();
  for (int i = 0; i < argc; ++i) shell->args_.emplace_back(argv[i]);
  shell->context_ = std::move(context);
  shell->command_handler_ = std::move(builder.command_handler);
  shell->window_listeners_ = std::move(builder.window_listeners);
  shell->setup_ = std::move(builder.setup);
  if (auto guard = builder.state.get<ClipGuard>()) shell->state_.manage(guard);
  shell->handle_ =
      std::make_shared<ShellHandle>(shell.get(), std::string(shell->context_.config->identifier));

  Runtime& rt = Runtime::get();
  shell->env_.state = &shell->state_;
  shell->env_.autostart = shell->autostart_.get();
  shell->env_.reveal = shell->reveal_.get();
  shell->env_.runtime = rt.io.get_executor();
  shell->env_.blocking = rt.blocking.get_executor();
  shell->env_.native_files = [self = shell.get()](bool from_clipboard, CommandReply reply) {
    post_to_gtk([self, from_clipboard, reply = std::move(reply)] {
      if (!from_clipboard) return reply({true, self->native_files_.take_drop()});
      self->native_files_.clipboard_files([reply](std::string json) {
        reply({true, std::move(json)});
      });
    });
  };

  Shell* self = shell.get();
  self->bridge_.config = self->context_.config;
  self->bridge_.grants = &self->context_.grants;
  self->bridge_.commands = self->command_handler_;
  self->bridge_.env = &self->env_;
  self->bridge_.window = self;
  self->bridge_.to_window = post_to_gtk;
  self->bridge_.shell_version = std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version());
  return shell;
}

Shell::~Shell() = default;

int Shell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  post_to_gtk([this] {
    for (const WindowConfig& w : context_.config->windows) {
      if (!create_window(w)) {
        std::fprintf(stderr, "tovalin failed to start: cannot create the window \"%.*s\"\n",
                     static_cast<int>(w.label.size()), w.label.data());
        failed_ = true;
        g_main_loop_quit(loop_);
        return;
      }
    }
    if (setup_) {
      if (auto error = setup_(*this)) {
        std::fprintf(stderr, "tovalin failed to start: %s\n", error->c_str());
        failed_ = true;
        g_main_loop_quit(loop_);
      }
    }
  });
  // A request to end from outside ends the loop like "quit" does, so that what the run
  // left on disk goes with it; the tray image goes at once, whatever the loop is doing.
  watch_end_signals(
      [this](int signo) {
        end_signal_ = signo;
        g_main_loop_quit(loop_);
      },
      &TrayIcon::remove_image_now);
  g_main_loop_run(loop_);
  if (tray_) tray_->remove_image();
  return failed_ ? FATAL_START_EXIT : exit_code_;
}

void Shell::exit(int code) {
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

GtkWindow* Shell::window(std::string_view label) const {
  return label == MAIN_LABEL ? main_window_ : nullptr;
}

bool Shell::show_main_window() {
  if (!main_window_) return false;
  gtk_widget_show(GTK_WIDGET(main_window_));
  gtk_window_present(main_window_);
  return true;
}

void Shell::dispatch_event(std::string_view event, const std::string& payload_json) {
  // Only the application's own page hears events; the bridge in its world checks again
  // when the script runs, in case another page has come in since.
  if (!view_ || !is_app_uri(webkit_web_view_get_uri(view_))) return;
  std::string script = "window.__tovalinEvent&&window.__tovalinEvent(" + json_quote(event) + "," +
                       payload_json + ");";
  std::string world(SHELL_BRIDGE_WORLD);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void Shell::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (NativeFiles::is_native_path(path)) {
    return shell->native_files_.serve(request, path, shell->env_.blocking);
  }
  const EmbeddedAsset* asset = shell->context_.assets.find(path);
  auto bytes = asset ? shell->context_.assets.get(path) : std::nullopt;
  if (!bytes) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string policy(APP_PAGE_POLICY);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Frame-Options", "DENY");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

bool Shell::create_window(const WindowConfig& config) {
  WebKitWebContext* web = webkit_web_context_new();
  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), &Shell::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // A secure context may open ws://127.0.0.1 and use the media and clipboard APIs.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // The scripts go into the application's own pages only, and the bridge with the message
  // handler into a world of its own, out of reach of any page's scripts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string world(SHELL_BRIDGE_WORLD);
  std::string pattern(APP_PAGES_PATTERN);
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  auto add_script = [&](std::string_view source, const char* in_world) {
    std::string code(source);
    auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        in_world
            ? webkit_user_script_new_for_world(code.c_str(), frames, when, in_world, allow, nullptr)
            : webkit_user_script_new(code.c_str(), frames, when, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(SHELL_BRIDGE_SCRIPT, world.c_str());
  if (config.drag_drop) add_script(DROP_GUARD_SCRIPT, world.c_str());
  for (std::string_view s : context_.page_scripts) add_script(s, nullptr);
  std::string handler(PAGE_BRIDGE_HANDLER);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world.c_str());
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  if (!view) return false;
  // The window shows the application's own content and nothing else: no navigation leaves
  // its scheme (a dropped or clicked link included) and no new window opens.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                     if (is_app_uri(webkit_uri_request_get_uri(request))) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title(config.title);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), config.decorated);
  gtk_window_set_deletable(GTK_WINDOW(win), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), config.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(win), config.focus);
  gtk_window_set_position(GTK_WINDOW(win), config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (context_.default_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*context_.default_icon)) {
      gtk_window_set_icon(GTK_WINDOW(win), icon);
      g_object_unref(icon);
    }
  }
  g_signal_connect(win, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<Shell*>(self);
                     for (auto& listener : shell->window_listeners_) {
                       listener(*shell, GTK_WINDOW(w), WindowEvent::CloseRequested);
                     }
                     // Closing is always refused: the window lives as long as the process.
                     return TRUE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));

  main_window_ = GTK_WINDOW(win);
  view_ = view;
  static_cast<ShellHandle*>(handle_.get())->has_main_window = true;
  if (config.drag_drop) native_files_.attach(view);
  watch_web_process(view);
  start_uri_ = scheme + "://localhost/" + std::string(config.url);
  webkit_web_view_load_uri(view, start_uri_.c_str());
  if (config.visible) gtk_widget_show_all(win);
  return true;
}

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  CommandReply answer = [pending](CommandResult r) {
    post_to_gtk([pending, text = reply_envelope(r)] {
      JSCValue* v = jsc_value_new_string(pending->js, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
  // The bridge names the address of the frame it runs in; only the application's own pages
  // are served. The envelope and the message in it are read on a runtime thread; the text
  // goes there as the conversion made it, since a copy of megabytes would hold this thread.
  PageBridge::ToolkitText text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr,
                               g_free);
  bridge_.receive(std::move(text), answer);
}

std::optional<CommandResult> Shell::window_query(std::string_view op) {
  GtkWindow* w = main_window_;
  if (!w) return std::nullopt;
  auto flag = [](bool b) { return CommandResult{true, b ? "true" : "false"}; };
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (op == "window:list") return CommandResult{true, "[\"main\"]"};
  if (op == "window:title") return CommandResult{true, json_quote(gtk_window_get_title(w))};
  if (op == "window:scale_factor") {
    return CommandResult{true, std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w)))};
  }
  if (op == "window:inner_size" || op == "window:outer_size") {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int width = 0, height = 0;
    if (op == "window:inner_size" && view_) {
      width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
      height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    return CommandResult{true, size_json(width * scale, height * scale)};
  }
  if (op == "window:is_visible") return flag(gtk_widget_get_visible(GTK_WIDGET(w)));
  if (op == "window:is_focused") return flag(gtk_window_is_active(w));
  if (op == "window:is_maximized") return flag(gtk_window_is_maximized(w));
  if (op == "window:is_minimized") return flag(state & GDK_WINDOW_STATE_ICONIFIED);
  if (op == "window:is_fullscreen") return flag(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (op == "window:is_decorated") return flag(gtk_window_get_decorated(w));
  if (op == "window:is_resizable") return flag(gtk_window_get_resizable(w));
  if (op == "window:is_closable") return flag(gtk_window_get_deletable(w));
  return std::nullopt;
}

std::optional<std::string> Shell::add_tray(const IconImage& image, const TrayItems& items,
                                           std::function<void(Shell&, const std::string&)> on_item) {
  std::string error;
  tray_ = TrayIcon::Create(image, items,
                           [this, on_item = std::move(on_item)](const std::string& id) {
                             if (on_item) on_item(*this, id);
                           },
                           error);
  if (!tray_) return error;
  return std::nullopt;
}

}  // namespace tovalin
