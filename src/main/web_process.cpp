// The window's page outlives its web process: when that process ends (a crash, the system
// taking its memory, a kill), the view stays empty until it loads a page again, so the
// shell loads the start page again; the page then asks for the host's state and hears its
// events as at start.

#include <algorithm>
#include <cstdio>

#include "main/shell.hpp"

namespace tovalin {

namespace {

// The first reload follows at once; one that ends again within RELOAD_STABLE_TIME waits
// twice as long as the one before, up to RELOAD_MAX_DELAY, so that a page that kills its
// process every time does not keep the machine busy.
constexpr int RELOAD_FIRST_DELAY_MS = 100;
constexpr int RELOAD_MAX_DELAY_MS = 10000;
constexpr auto RELOAD_STABLE_TIME = std::chrono::seconds(30);

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  return "ended";
}

}  // namespace

void Shell::watch_web_process(WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     auto now = std::chrono::steady_clock::now();
                     bool again = shell->last_reload_ != std::chrono::steady_clock::time_point{} &&
                                  now - shell->last_reload_ < RELOAD_STABLE_TIME;
                     shell->reload_delay_ms_ =
                         again ? std::min(shell->reload_delay_ms_ * 2, RELOAD_MAX_DELAY_MS)
                               : RELOAD_FIRST_DELAY_MS;
                     std::fprintf(stderr, "window: the web process %s; loading the page again in %d ms\n",
                                  reason_text(reason), shell->reload_delay_ms_);
                     if (shell->reload_source_) return;  // one reload already waits
                     shell->reload_source_ = g_timeout_add(
                         static_cast<guint>(shell->reload_delay_ms_),
                         +[](gpointer p) -> gboolean {
                           auto* s = static_cast<Shell*>(p);
                           s->reload_source_ = 0;
                           s->reload_page();
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   this);
}

void Shell::reload_page() {
  if (!view_ || start_uri_.empty()) return;
  last_reload_ = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(view_, start_uri_.c_str());
}

}  // namespace tovalin
