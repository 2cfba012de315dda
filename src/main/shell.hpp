#pragma once

// The desktop shell over GTK 3 and WebKitGTK: the application, its window "main" with the
// page, the page bridge, the tray icon and the asynchronous runtime.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "main/commands.hpp"
#include "main/managed_state.hpp"
#include "main/native_files.hpp"
#include "main/page_bridge.hpp"
#include "main/tray.hpp"
#include "platform/app_handle.hpp"
#include "platform/autostart.hpp"
#include "platform/file_reveal.hpp"

namespace tovalin {

class Shell;

// Runs `fn` on the GTK main thread, after what was posted before it. Any thread.
void post_to_gtk(std::function<void()> fn);

// The asynchronous runtime: one io_context run by RUNTIME_WORKERS threads, and the
// blocking pool. Made on first use and never torn down (the process ends by _exit).
struct Runtime {
  static constexpr int RUNTIME_WORKERS = 2;
  static constexpr int BLOCKING_THREADS = 4;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool blocking{BLOCKING_THREADS};
  std::vector<std::thread> workers;

  static Runtime& get();
};

// Window events that the listener sees.
enum class WindowEvent { CloseRequested };

using WindowListener = std::function<void(Shell&, GtkWindow*, WindowEvent)>;
using SetupHook = std::function<std::optional<std::string>(Shell&)>;

// Collects what main registers before the shell exists. Main thread only.
struct ShellBuilder {
  std::vector<std::string> autostart_args;
  ManagedState state;
  CommandHandler command_handler;
  std::vector<WindowListener> window_listeners;
  SetupHook setup;
};

// Lives from build() until the process ends; every member function but handle() and
// the AppHandle operations runs on the GTK main thread.
class Shell : public BridgeWindow {
 public:
  // Builds the application: the display, the autostart component. On failure gives the
  // description of the cause and no shell.
  static std::unique_ptr<Shell> build(ShellBuilder& builder, AppContext context, int argc,
                                      char** argv, std::string& error);

  // Runs the event loop; when it is ready creates the window "main" and calls the setup
  // hook. Gives the exit code asked for by exit(), or 101 after a fatal start error
  // (already written to standard error). SIGTERM, SIGINT and SIGHUP end the loop too (see
  // end_signal()), and remove the tray image as they arrive. The tray image is removed
  // once the loop has ended too.
  int run();

  // Ends the event loop with `code`.
  void exit(int code);

  // The signal (SIGTERM, SIGINT or SIGHUP) that ended the event loop, or 0.
  int end_signal() const { return end_signal_; }

  // The handle through which the core reaches the shell; usable from any thread.
  std::shared_ptr<AppHandle> handle() const { return handle_; }
  ManagedState& state() { return state_; }
  const AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }
  Autostart* autostart() const { return autostart_.get(); }

  // The window with this label, or nullptr.
  GtkWindow* window(std::string_view label) const;
  // Shows and focuses the window "main" when it exists; false otherwise.
  bool show_main_window();

  // Puts the tray icon with a menu of (id, label) items into the notification area;
  // `on_item` gets the id of the chosen item. Kept for the application's lifetime.
  std::optional<std::string> add_tray(const IconImage& image, const TrayItems& items,
                                      std::function<void(Shell&, const std::string&)> on_item);

  // The clipboard work behind clip_read and clip_write.
  void set_clip_tasks(ClipTasks tasks) { env_.clip = std::move(tasks); }

  // Delivers an event to the page's listeners. GTK thread.
  void dispatch_event(std::string_view event, const std::string& payload_json) override;
  std::optional<CommandResult> window_query(std::string_view op) override;

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() override;

 private:
  Shell() = default;
  bool create_window(const WindowConfig& config);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  // The page is loaded again whenever its web process ends, sooner the first time and
  // later when it keeps ending (web_process.cpp).
  void watch_web_process(WebKitWebView* view);
  void reload_page();

  AppContext context_;
  ManagedState state_;
  CommandHandler command_handler_;
  std::vector<WindowListener> window_listeners_;
  SetupHook setup_;
  std::vector<std::string> args_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<FileReveal> reveal_;
  std::shared_ptr<AppHandle> handle_;
  CommandEnv env_;
  PageBridge bridge_;

  GtkWindow* main_window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<TrayIcon> tray_;
  std::string start_uri_;
  NativeFiles native_files_;
  guint reload_source_ = 0;
  int reload_delay_ms_ = 0;
  std::chrono::steady_clock::time_point last_reload_{};
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  int end_signal_ = 0;
  bool failed_ = false;
};

// After the display is open: losing it ends the process at once, after `before_exit`
// (async-signal-safe work). The toolkit's own reaction is exit(), whose static destructors
// would run under the relay and media threads.
void end_process_on_display_loss(void (*before_exit)());

// Names and operations of the program itself, installed by main.
std::optional<std::string> setup_shell(Shell& app);
void handle_tray_menu(Shell& app, const std::string& id);
void handle_window_event(Shell& app, GtkWindow* window, WindowEvent event);

}  // namespace tovalin
