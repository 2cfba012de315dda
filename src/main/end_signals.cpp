/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the GLib default main context through a
 * self-pipe. The handler runs the hook and writes the signal number as one byte into a
 * non-blocking pipe; a GLib fd source drains it and calls the stored callback once per byte. A
 * second call finds the pipe already open and returns false.
 */
#include "main/end_signals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

namespace tovalin {

namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Written once before the handlers exist, then only read by them.
int signal_pipe[2] = {-1, -1};
void (*signal_work)() = nullptr;

void on_end_signal(int signo) {
  // write may change errno, and the interrupted code must see it unchanged.
  int saved = errno;
  if (signal_work) signal_work();
  unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds a wake-up for the loop.
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool watch_end_signals(std::function<void(int signo)> on_signal, void (*at_signal)()) {
  if (signal_pipe[0] >= 0 || pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  signal_work = at_signal;
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, signal_pipe[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer p) -> gboolean {
        unsigned char got[16];
        ssize_t n = read(fd, got, sizeof got);
        for (ssize_t i = 0; i < n; ++i) (*static_cast<std::function<void(int)>*>(p))(got[i]);
        return G_SOURCE_CONTINUE;
      },
      new std::function<void(int)>(std::move(on_signal)),
      [](gpointer p) { delete static_cast<std::function<void(int)>*>(p); });
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  // The call comes before `&& ok`, so every signal is still tried after one fails.
  for (int signo : END_SIGNALS) ok = sigaction(signo, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace tovalin
