// The program's own part of the shell: what happens once the window exists, the tray
// menu and the window's close requests.

#include <cstdio>

#include "agent/media_session.hpp"
#include "main/shell.hpp"
#include "net/host.hpp"

#if TOVALIN_HAVE_RELAY
#include "net/relay_link.hpp"
#endif
#if TOVALIN_HAVE_CONTROL
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent/clipboard_sync.hpp"
#include "net/save_file_task.hpp"
#endif
#if TOVALIN_HAVE_MEDIA
#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"
#endif
#if TOVALIN_HAVE_CLIPBOARD
#include "platform/clipboard.hpp"
#endif

namespace tovalin {

namespace {

constexpr const char* SHOW_ITEM = "show";
constexpr const char* QUIT_ITEM = "quit";
constexpr const char* HIDDEN_ARG = "--hidden";

// The one clipboard of the process, shared by the page's commands and the relay session;
// nullptr when this build or this desktop has none.
std::shared_ptr<Clipboard> make_clipboard() {
#if TOVALIN_HAVE_CLIPBOARD
  std::string error;
  std::shared_ptr<Clipboard> clipboard = Clipboard::Create(error);
  if (!clipboard) std::fprintf(stderr, "clipboard: %s\n", error.c_str());
  return clipboard;
#else
  return nullptr;
#endif
}

#if TOVALIN_HAVE_CONTROL
using ClipWrites = boost::asio::strand<boost::asio::thread_pool::executor_type>;
#else
using ClipWrites = int;
#endif

// Every write to the clipboard, the viewer's and the page's alike, waits its turn here, so
// that they take effect in the order they came: a slow image is never overtaken by a text
// sent after it. A strand holds no pool thread while writes wait, and only one decoded
// image exists at a time.
std::shared_ptr<ClipWrites> make_clip_writes() {
#if TOVALIN_HAVE_CONTROL
  return std::make_shared<ClipWrites>(boost::asio::make_strand(Runtime::get().blocking));
#else
  return nullptr;
#endif
}

ClipTasks clip_tasks([[maybe_unused]] std::shared_ptr<Clipboard> clipboard,
                     [[maybe_unused]] const std::shared_ptr<ClipWrites>& writes) {
  ClipTasks tasks;
#if TOVALIN_HAVE_CONTROL
  if (clipboard) {
    tasks.read = [clipboard](std::shared_ptr<ClipGuard> guard) {
      return clip_read_task(*clipboard, std::move(guard));
    };
    tasks.write = [clipboard](std::shared_ptr<ClipGuard> guard, std::uint8_t kind, Bytes data) {
      clip_write_task(*clipboard, std::move(guard), kind, std::move(data));
    };
    tasks.writes = *writes;
  }
#endif
  return tasks;
}

void start_relay([[maybe_unused]] std::shared_ptr<Host> host,
                 [[maybe_unused]] std::shared_ptr<Clipboard> clipboard,
                 [[maybe_unused]] std::shared_ptr<ClipWrites> writes) {
#if TOVALIN_HAVE_RELAY
  Runtime& rt = Runtime::get();
  RelayDeps deps{{}, {}, {}, rt.blocking.get_executor(), {}};
#if TOVALIN_HAVE_MEDIA
  MediaPlatform platform{ScreenCapture::Create(),
                         [](std::string& error) { return InputInjector::Create(error); },
                         clipboard};
  deps.start_media = [platform](OutgoingSender out) {
    return start_media(platform, std::move(out));
  };
#else
  deps.start_media = [](OutgoingSender) -> MediaResult { return std::string("media: not built"); };
#endif
#if TOVALIN_HAVE_CONTROL
  deps.remote_clip = [clipboard, writes](std::shared_ptr<ClipGuard> guard, Bytes message) {
    if (!clipboard) return;
    boost::asio::post(
        *writes, [clipboard, guard = std::move(guard), message = std::move(message)]() mutable {
          try {
            remote_clip_task(*clipboard, std::move(guard), std::move(message));
          } catch (const std::exception& e) {
            std::fprintf(stderr, "clipboard: write failed: %s\n", e.what());
          }
        });
  };
  deps.save_file = save_file_task;
#else
  deps.remote_clip = [](std::shared_ptr<ClipGuard>, Bytes) {};
  deps.save_file = [](Bytes, std::filesystem::path, std::shared_ptr<Host>) {};
#endif
  spawn_run_relay(rt.io.get_executor(), std::move(host), std::move(deps));
#endif
}

}  // namespace

std::optional<std::string> setup_shell(Shell& app) {
  std::shared_ptr<AppHandle> handle = app.handle();
  std::shared_ptr<Host> host = Host::load(handle);
  app.state().manage(host);

  std::shared_ptr<Clipboard> clipboard = make_clipboard();
  std::shared_ptr<ClipWrites> writes = make_clip_writes();
  app.set_clip_tasks(clip_tasks(clipboard, writes));
  start_relay(host, clipboard, writes);

  if (!app.context().default_icon) return "the application has no default window icon";
  if (auto error =
          app.add_tray(*app.context().default_icon,
                       {{SHOW_ITEM, "Открыть tovalin"}, {QUIT_ITEM, "Выйти"}}, handle_tray_menu)) {
    return error;
  }

  for (const std::string& arg : app.args()) {
    if (arg == HIDDEN_ARG) {
      if (GtkWindow* w = app.window("main")) gtk_widget_hide(GTK_WIDGET(w));
      break;
    }
  }
  return std::nullopt;
}

void handle_tray_menu(Shell& app, const std::string& id) {
  if (id == SHOW_ITEM) {
    app.show_main_window();
    return;
  }
  app.exit(0);
}

void handle_window_event(Shell&, GtkWindow* window, WindowEvent event) {
  if (event == WindowEvent::CloseRequested) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace tovalin
