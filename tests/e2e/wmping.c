// Asks a GTK window over and over whether its main loop is alive, from outside: a
// _NET_WM_PING client message, which the toolkit answers from that loop by sending the
// message back to the root window. One ping is out at a time; the next goes INTERVAL_MS
// after the answer. It also notes each change of the CLIPBOARD selection's owner.
//
// Usage: e2e_wmping WINDOW [INTERVAL_MS]; ends when stdin closes.
// Output on stdout, one JSON object per line, times in ms of CLOCK_MONOTONIC:
//   {"ev":"ready"}
//   {"ev":"pong","sent":T,"rtt":MS}
//   {"ev":"owner","t":T}

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double mono_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s WINDOW [INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  Window target = (Window)strtoul(argv[1], NULL, 0);
  int interval = argc > 2 ? atoi(argv[2]) : 5;
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  Window root = DefaultRootWindow(dpy);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  // The answer goes to the root window for whoever listens to its substructure.
  XSelectInput(dpy, root, SubstructureNotifyMask);
  int fixes_event = 0, fixes_error = 0;
  if (XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
    XFixesSelectSelectionInput(dpy, root, clipboard, XFixesSetSelectionOwnerNotifyMask);
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("{\"ev\":\"ready\"}\n");

  long seq = 0;
  double sent = -1, next = mono_ms();
  for (;;) {
    double now = mono_ms();
    if (sent < 0 && now >= next) {
      XEvent e = {0};
      e.xclient.type = ClientMessage;
      e.xclient.window = target;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = (long)ping;
      e.xclient.data.l[1] = ++seq;  // a timestamp field; any value comes back as it went
      e.xclient.data.l[2] = (long)target;
      XSendEvent(dpy, target, False, NoEventMask, &e);
      XFlush(dpy);
      sent = now;
    }
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ClientMessage && e.xclient.message_type == protocols &&
          (Atom)e.xclient.data.l[0] == ping && e.xclient.data.l[1] == seq && sent >= 0) {
        double t = mono_ms();
        printf("{\"ev\":\"pong\",\"sent\":%.3f,\"rtt\":%.3f}\n", sent, t - sent);
        sent = -1;
        next = t + interval;
      } else if (fixes_event && e.type == fixes_event + XFixesSelectionNotify) {
        printf("{\"ev\":\"owner\",\"t\":%.3f}\n", mono_ms());
      }
    }
    struct pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    int wait = sent >= 0 ? 100 : (int)(next - mono_ms()) + 1;
    if (poll(fds, 2, wait < 0 ? 0 : wait) < 0) break;
    if (fds[1].revents) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
