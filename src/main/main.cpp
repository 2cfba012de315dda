// The agent's process entry.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "app/app_context.hpp"
#include "main/commands.hpp"
#include "main/shell.hpp"
#if TOVALIN_HAVE_MEDIA
#include "platform/input_injector.hpp"
#endif

namespace {

constexpr int FATAL_START_EXIT = 101;
constexpr std::size_t STARTUP_STACK_BYTES = 8 * 1024 * 1024;

struct StartUp {
  std::optional<tovalin::AppContext> context;
};

int system_icon_size() {
  int w = 0, h = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &w, &h)) return 0;
  return w < h ? w : h;
}

// The start-up thread: makes the context; a failure stays on this thread as an empty result.
void* startup_thread(void* p) {
  auto* s = static_cast<StartUp*>(p);
  try {
    s->context = tovalin::app_context_thread(tovalin::embedded_assets(), system_icon_size);
  } catch (...) {
    s->context.reset();
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovalin;
  ShellBuilder builder;
  builder.autostart_args = {"--hidden"};
  builder.state.manage(std::make_shared<ClipGuard>());
  builder.command_handler = dispatch_command;
  builder.window_listeners.push_back(handle_window_event);
  builder.setup = setup_shell;

  StartUp startup;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, STARTUP_STACK_BYTES) == 0 &&
                 pthread_create(&thread, &attr, startup_thread, &startup) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return FATAL_START_EXIT;
  }
  pthread_join(thread, nullptr);
  if (!startup.context) {
    std::fputs("tovalin: making the generated application context failed\n", stderr);
    return FATAL_START_EXIT;
  }

  std::string error;
  auto shell = Shell::build(builder, std::move(*startup.context), argc, argv, error);
  if (!shell) {
    std::fprintf(stderr, "tovalin failed to start: %s\n", error.c_str());
    return FATAL_START_EXIT;
  }
#if TOVALIN_HAVE_MEDIA
  // What a killed earlier run left held or remapped on this desktop.
  InputInjector::give_back_keyboard(false);
#endif
  int code = shell->run();
#if TOVALIN_HAVE_MEDIA
  // Input threads may still be running: from here on they change nothing.
  InputInjector::give_back_keyboard(true);
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  // The shell is not destroyed: runtime workers may still be inside a command (clip_write
  // reading its argument) that uses its state, and the relay task and detached media
  // threads may still be running. Ending without destructors keeps all of it alive to the
  // end. An end asked for by a signal ends by that signal, as it would have without the
  // shell's handler.
  if (int signo = shell->end_signal()) {
    signal(signo, SIG_DFL);
    raise(signo);
  }
  _exit(code);
}
