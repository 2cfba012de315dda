// An ordinary X client on the host's desktop for the end-to-end tests and the pipeline bench.
// It shows a known picture, changes it on command, and logs the key and button events it gets.
//
// Commands on stdin, one per line:
//   pattern                 four coloured quadrants (see QUADRANTS)
//   fill RRGGBB             the whole window in one colour
//   animate FPS noise|bars|scroll  change the picture FPS times a second until "still"
//                           (noise and bars change every pixel; scroll moves a page of text)
//   still                   stop animating (the picture stays)
//   focus                   raise the window and give it the keyboard focus
//   keyboard                the keycodes down and those that do not auto-repeat now
//   quit
// Output on stdout, one JSON object per line:
//   {"ev":"ready","window":N}                  once mapped
//   {"ev":"done","cmd":"fill","t":MS}          after the server has the new picture (wall clock)
//   {"ev":"key","down":1,"keysym":N,"text":"я"}
//   {"ev":"button","down":1,"button":N,"x":X,"y":Y}
//   {"ev":"keyboard","down":[41],"norepeat":[41]}

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <locale.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The colours in the order draw_current paints them: top left, top right, bottom left, bottom
// right.
static const unsigned long QUADRANTS[4] = {0xd03030, 0x30b040, 0x3050d0, 0xf0d020};

static Display* dpy;
static Window win;
static GC gc;
static int width = 640, height = 480;
static XImage* noise;  // twice the window's width, so a shifted window of it is always complete
// Frames per second of the running animation; 0 means still. Both the Expose redraw and the frame
// timer depend on this value.
static int anim_fps = 0;
// anim_bars and anim_scroll choose the mode; when both are zero the mode is noise.
static int anim_bars = 0;
static int anim_scroll = 0;
static Pixmap text_page;  // a page of "text" twice the window's height, repeating after one
// Every mode derives its offset from this count, so the picture moves by a fixed step per frame.
static long anim_frame = 0;

// done reports wall-clock time, which can be compared across processes, while frame pacing uses
// the monotonic clock so that clock steps do not disturb it.
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double mono_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void fill_rect(unsigned long rgb, int x, int y, int w, int h) {
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, win, gc, x, y, (unsigned)w, (unsigned)h);
}

// Chooses what draw_current repaints: the quadrants, or shown_colour as one solid fill.
static int shown_pattern = 1;
static unsigned long shown_colour;

static void draw_current(void) {
  if (shown_pattern) {
    // Odd sizes give the extra column or row to the right and bottom quadrants; for example, width
    // 641 splits into 320 and 321.
    int hw = width / 2, hh = height / 2;
    fill_rect(QUADRANTS[0], 0, 0, hw, hh);
    fill_rect(QUADRANTS[1], hw, 0, width - hw, hh);
    fill_rect(QUADRANTS[2], 0, hh, hw, height - hh);
    fill_rect(QUADRANTS[3], hw, hh, width - hw, height - hh);
  } else {
    fill_rect(shown_colour, 0, 0, width, height);
  }
}

static void done(const char* cmd) {
  // XSync waits until the server has processed every drawing request so far, so the reported time
  // comes after the picture reached the server.
  XSync(dpy, False);
  printf("{\"ev\":\"done\",\"cmd\":\"%s\",\"t\":%.3f}\n", cmd, now_ms());
}

static void make_noise(void) {
  // Built once, at the window size of that moment, and reused by every later call.
  if (noise) return;
  Visual* vis = DefaultVisual(dpy, DefaultScreen(dpy));
  int w2 = width * 2;
  char* data = malloc((size_t)w2 * height * 4);
  // Depth 24 in 32-bit pixels; bytes_per_line 0 lets Xlib compute the row stride, which the fill
  // loop then uses.
  noise = XCreateImage(dpy, vis, 24, ZPixmap, 0, data, (unsigned)w2, (unsigned)height, 32, 0);
  uint32_t s = 12345;
  for (int y = 0; y < height; ++y) {
    uint32_t* row = (uint32_t*)(data + (size_t)y * noise->bytes_per_line);
    for (int x = 0; x < w2; ++x) {
      // A fixed-seed linear congruential generator, so the noise is the same on every run; each
      // pixel takes 24 bits of s >> 8.
      s = s * 1664525u + 1013904223u;
      row[x] = (s >> 8) & 0xffffff;
    }
  }
}

// Dark word-like marks in lines on white, the same in both halves.
static void make_text_page(void) {
  if (text_page) return;
  int depth = DefaultDepth(dpy, DefaultScreen(dpy));
  text_page = XCreatePixmap(dpy, win, (unsigned)width, (unsigned)height * 2, (unsigned)depth);
  XSetForeground(dpy, gc, 0xffffff);
  XFillRectangle(dpy, text_page, gc, 0, 0, (unsigned)width, (unsigned)height * 2);
  XSetForeground(dpy, gc, 0x202020);
  uint32_t s = 777;
  // Lines are 18 pixels apart and the marks are 11 high. Each mark is drawn at both y and y +
  // height, so the bottom half repeats the top and the scroll wraps without a seam.
  for (int y = 8; y + 12 < height; y += 18) {
    for (int x = 12; x < width - 60;) {
      s = s * 1664525u + 1013904223u;
      // s >> 27 is 0 to 31, so marks are 8 to 101 pixels wide, with a 7-pixel gap after each.
      int len = 8 + (int)(s >> 27) * 3;
      XFillRectangle(dpy, text_page, gc, x, y, (unsigned)len, 11);
      XFillRectangle(dpy, text_page, gc, x, y + height, (unsigned)len, 11);
      x += len + 7;
    }
  }
}

static void animate_step(void) {
  ++anim_frame;
  if (anim_scroll) {
    make_text_page();
    // Moves 4 pixels a frame; because off < height, a copy of height rows always lies within the 2
    // * height page.
    int off = (int)(anim_frame * 4 % height);
    XCopyArea(dpy, text_page, win, gc, 0, off, (unsigned)width, (unsigned)height, 0, 0);
  } else if (anim_bars) {
    // Moving vertical bars with a gradient: every pixel changes, but the picture compresses well.
    int bar = 64;
    // Bars are 64 wide and the shift cycles over 512 pixels; starting 512 pixels to the left keeps
    // the left edge covered at any shift. Example: frame 3 gives shift 24, and the bar at x = -512
    // has index 0 and is drawn at -488.
    int shift = (int)(anim_frame * 8 % (bar * 8));
    for (int x = -bar * 8; x < width; x += bar) {
      int i = ((x + bar * 8) / bar) % 8;
      unsigned long c = ((i * 31 + anim_frame) % 256) << 16 | ((i * 67) % 256) << 8 | ((anim_frame * 3) % 256);
      fill_rect(c, x + shift, 0, bar, height);
    }
  } else {
    make_noise();
    // Shifts 37 pixels a frame; because off < width, the width-wide source window stays inside the
    // double-width image.
    int off = (int)(anim_frame * 37 % width);
    XPutImage(dpy, win, gc, noise, off, 0, 0, 0, (unsigned)width, (unsigned)height);
  }
  // Animation frames are flushed but not synced, and no done line is printed for them.
  XFlush(dpy);
}

static void command(char* line) {
  char* nl = strchr(line, '\n');
  if (nl) *nl = 0;
  if (!strcmp(line, "pattern")) {
    anim_fps = 0;
    shown_pattern = 1;
    draw_current();
    done("pattern");
  } else if (!strncmp(line, "fill ", 5)) {
    anim_fps = 0;
    shown_pattern = 0;
    shown_colour = strtoul(line + 5, NULL, 16);
    draw_current();
    done("fill");
  } else if (!strncmp(line, "animate ", 8)) {
    char mode[16] = "noise";
    // FPS and mode come from the line, and a missing mode keeps noise. Nothing is drawn here; the
    // picture first changes on the main loop's next frame.
    sscanf(line + 8, "%d %15s", &anim_fps, mode);
    anim_bars = !strcmp(mode, "bars");
    anim_scroll = !strcmp(mode, "scroll");
    done("animate");
  } else if (!strcmp(line, "still")) {
    anim_fps = 0;
    done("still");
  } else if (!strcmp(line, "focus")) {
    XRaiseWindow(dpy, win);
    // RevertToPointerRoot tells the server where focus goes if the window becomes unviewable.
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    done("focus");
  } else if (!strcmp(line, "keyboard")) {
    char keys[32];
    XKeyboardState ks;
    XQueryKeymap(dpy, keys);
    XGetKeyboardControl(dpy, &ks);
    const char* sep = "";
    printf("{\"ev\":\"keyboard\",\"down\":[");
    // X never uses keycodes below 8, so the scan starts there. XQueryKeymap gives one bit per
    // keycode; keycode 41, for example, is bit 1 of byte 5.
    for (int kc = 8; kc < 256; ++kc) {
      if (keys[kc / 8] & (1 << (kc % 8))) printf("%s%d", sep, kc), sep = ",";
    }
    printf("],\"norepeat\":[");
    sep = "";
    for (int kc = 8; kc < 256; ++kc) {
      // A clear bit in auto_repeats means that key does not auto-repeat.
      if (!(ks.auto_repeats[kc / 8] & (1 << (kc % 8)))) printf("%s%d", sep, kc), sep = ",";
    }
    printf("]}\n");
    fflush(stdout);
    done("keyboard");
  } else if (!strcmp(line, "quit")) {
    exit(0);
  }
}

static void json_text(const char* s, int n) {
  putchar('"');
  for (int i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') printf("\\%c", c);
    else if (c < 0x20) printf("\\u%04x", c);
    else putchar(c);
  }
  putchar('"');
}

int main(int argc, char** argv) {
  int x = 0, y = 0;
  const char* title = "xprobe";
  // Options come in name-value pairs. An unknown name is skipped along with its value, and a final
  // name with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--geometry")) {
      XParseGeometry(argv[i + 1], &x, &y, (unsigned*)&width, (unsigned*)&height);
    } else if (!strcmp(argv[i], "--title")) {
      title = argv[i + 1];
    }
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  // A UTF-8 locale with no input-method server lets Xutf8LookupString return key-press text as
  // UTF-8 without an outside process composing it.
  setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xprobe: cannot open display\n");
    return 1;
  }
  int scr = DefaultScreen(dpy);
  XSetWindowAttributes attrs = {0};
  attrs.background_pixel = BlackPixel(dpy, scr);
  attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | StructureNotifyMask;
  win = XCreateWindow(dpy, RootWindow(dpy, scr), x, y, (unsigned)width, (unsigned)height, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask,
                      &attrs);
  XStoreName(dpy, win, title);
  // USPosition and USSize ask the window manager to keep the given geometry.
  XSizeHints hints = {.flags = USPosition | USSize, .x = x, .y = y, .width = width, .height = height};
  XSetWMNormalHints(dpy, win, &hints);
  gc = XCreateGC(dpy, win, 0, NULL);
  XIM im = XOpenIM(dpy, NULL, NULL, NULL);
  // Without an input context, the key handler falls back to XLookupString.
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          win, XNFocusWindow, win, NULL)
              : NULL;
  XMapRaised(dpy, win);
  // The first drawing waits for MapNotify, because drawing on an unmapped window is not kept. Any
  // other events that arrive during this wait are dropped.
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  draw_current();
  XSync(dpy, False);
  // ready is printed after XSync, once the first picture has reached the server.
  printf("{\"ev\":\"ready\",\"window\":%lu}\n", (unsigned long)win);

  int xfd = ConnectionNumber(dpy);
  double next_frame = 0;
  char line[256];
  size_t have = 0;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      // A count of 0 marks the last Expose of a batch, so the window is redrawn once. While
      // animating, the next frame repaints the window instead.
      if (ev.type == Expose && ev.xexpose.count == 0 && !anim_fps) {
        draw_current();
      } else if (ev.type == KeyPress || ev.type == KeyRelease) {
        char buf[64];
        KeySym sym = 0;
        int n;
        // Only presses go through the input context; releases use XLookupString for the keysym and
        // report empty text.
        if (ic && ev.type == KeyPress) {
          Status st;
          n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &sym, &st);
          // Other statuses, such as a keysym alone or nothing at all, carry no text.
          if (st != XLookupChars && st != XLookupBoth) n = 0;
        } else {
          n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, NULL);
          if (ev.type == KeyRelease) n = 0;
        }
        printf("{\"ev\":\"key\",\"down\":%d,\"keycode\":%u,\"keysym\":%lu,\"text\":",
               ev.type == KeyPress, ev.xkey.keycode, (unsigned long)sym);
        json_text(buf, n < 0 ? 0 : n);
        printf("}\n");
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        printf("{\"ev\":\"button\",\"down\":%d,\"button\":%u,\"x\":%d,\"y\":%d}\n",
               ev.type == ButtonPress, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
      }
    }
    int timeout = -1;
    if (anim_fps > 0) {
      double t = mono_ms();
      if (t >= next_frame) {
        animate_step();
        // Keeps a steady cadence while the loop is behind by less than one period, and otherwise
        // restarts from now. Example at 50 fps: next 1000 with t 1005 gives 1020, while t 1030 is
        // a full period late and gives 1050. The first frame (next_frame 0) starts from now.
        next_frame = (next_frame && t - next_frame < 1000.0 / anim_fps ? next_frame : t) +
                     1000.0 / anim_fps;
      }
      // Sleeps until the next frame is due; without animation the timeout stays -1, so poll blocks
      // until input arrives.
      timeout = (int)(next_frame - mono_ms());
      if (timeout < 0) timeout = 0;
    }
    struct pollfd fds[2] = {{xfd, POLLIN, 0}, {0, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, simply loops again.
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      // Reads only what fits after any partial line, keeping one byte for the terminator; end of
      // input or a read error ends the program.
      ssize_t r = read(0, line + have, sizeof line - 1 - have);
      if (r <= 0) return 0;
      have += (size_t)r;
      line[have] = 0;
      char* start = line;
      char* nl;
      // Runs each complete line; a partial line left at the end is moved to the front and
      // completed by later reads.
      while ((nl = strchr(start, '\n'))) {
        *nl = 0;
        command(start);
        start = nl + 1;
      }
      have = strlen(start);
      memmove(line, start, have + 1);
      // A full buffer with no newline is dropped, so an overlong line cannot stall input.
      if (have == sizeof line - 1) have = 0;
    }
  }
}
