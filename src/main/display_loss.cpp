// Kept apart: Xlib's macros clash with names of the rest of the shell.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace tovalin {

namespace {
void (*before_display_exit)() = nullptr;
}

void end_process_on_display_loss(void (*before_exit)()) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  before_display_exit = before_exit;
  XSetIOErrorHandler([](Display*) -> int {
    if (before_display_exit) before_display_exit();
    static const char msg[] = "tovalin: lost the connection to the display\n";
    [[maybe_unused]] ssize_t n = write(2, msg, sizeof msg - 1);
    _exit(1);
  });
}

}  // namespace tovalin
