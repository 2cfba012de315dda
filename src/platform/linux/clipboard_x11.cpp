// The X11 clipboard's thread, its public operations and its construction.

#include "platform/linux/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include "common/utf8.hpp"
#include "platform/linux/x11_errors.hpp"

namespace tovalin {

namespace x11clip {

// Each byte becomes the code point of the same value, U+0000 to U+00FF.
std::string latin1_to_utf8(const Bytes& b) {
  std::string out;
  for (std::uint8_t c : b) utf8::append(out, c);
  return out;
}

// Example: "é" (U+00E9) becomes byte 0xE9, while "€" becomes '?'. On a failed decode, pos moves on
// by one byte here and a '?' is written.
Bytes utf8_to_latin1(std::string_view s) {
  Bytes out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = utf8::next(s, pos);
    if (!cp) ++pos;
    out.push_back(cp && *cp <= 0xFF ? static_cast<std::uint8_t>(*cp) : '?');
  }
  return out;
}

// A 1 x 1 InputOnly window owns the selection and receives property changes. All atoms are
// interned in one call. The thread is started last, after every member it reads is set.
X11Clipboard::X11Clipboard(Display* dpy, int wake_read, int wake_write)
    : dpy_(dpy), wake_read_(wake_read), wake_write_(wake_write) {
  x11::ignore_errors_on(dpy_);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attrs);
  const char* names[] = {"CLIPBOARD",      "TARGETS",        "UTF8_STRING",
                         "STRING",         "TEXT",           "INCR",
                         "image/png",      "TIMESTAMP",      "ATOM",
                         "image/bmp",      "COMPOUND_TEXT",  "text/plain;charset=utf-8",
                         "text/plain",     "TOVALIN_CLIP_0", "TOVALIN_CLIP_1",
                         "TOVALIN_CLIP_2", "TOVALIN_CLIP_3", "TOVALIN_CLIP_4",
                         "TOVALIN_CLIP_5", "TOVALIN_CLIP_6", "TOVALIN_CLIP_7"};
  constexpr std::size_t NAMED = 13;
  // Ties the length of the list to NAMED plus the READ_PROPERTIES transfer properties.
  static_assert(std::size(names) == NAMED + READ_PROPERTIES);
  Atom atoms[std::size(names)];
  XInternAtoms(dpy_, const_cast<char**>(names), std::size(names), False, atoms);
  clipboard_ = atoms[0];
  targets_ = atoms[1];
  utf8_string_ = atoms[2];
  string_ = atoms[3];
  text_ = atoms[4];
  incr_ = atoms[5];
  image_png_ = atoms[6];
  timestamp_ = atoms[7];
  atom_ = atoms[8];
  image_bmp_ = atoms[9];
  compound_text_ = atoms[10];
  text_plain_utf8_ = atoms[11];
  text_plain_ = atoms[12];
  integer_ = XA_INTEGER;
  for (std::size_t i = 0; i < READ_PROPERTIES; ++i) properties_[i] = atoms[NAMED + i];
  int fixes_error = 0;
  // With XFixes, fixes_event_ becomes the absolute event code of a selection-owner notify; -1
  // makes generation() fall back to the base class.
  if (XFixesQueryExtension(dpy_, &fixes_event_, &fixes_error)) {
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    fixes_event_ += XFixesSelectionNotify;
  } else {
    fixes_event_ = -1;
  }
  XFlush(dpy_);
  thread_ = std::thread([this] { loop(); });
}

// The quit task runs on the thread and is awaited, so the loop stops after its current turn. The
// pipe and display are closed only after join.
X11Clipboard::~X11Clipboard() {
  post([this] { quit_ = true; }).wait();
  thread_.join();
  close(wake_read_);
  close(wake_write_);
  x11::forget_display(dpy_);
  XCloseDisplay(dpy_);
}

std::optional<std::string> X11Clipboard::get_text(std::size_t limit) {
  return post_value<std::optional<std::string>>([this, limit]() -> std::optional<std::string> {
    if (owned()) {
      if (!content_.text) return std::nullopt;
      // Up to limit + 1 bytes, so a result longer than limit shows the text was cut.
      return content_.text->substr(0, limit + 1);
    }
    ReadBudget budget{Clock::now() + CLIP_READ_TIME_LIMIT};
    // Some owners hand out their data for any target: ask what it is first.
    return read_text(targets(budget), limit, budget);
  });
}

std::optional<Bytes> X11Clipboard::get_png(std::size_t limit) {
  return post_value<std::optional<Bytes>>([this, limit]() -> std::optional<Bytes> {
    if (owned()) {
      if (!content_.png || content_.png->size() > limit) return std::nullopt;
      return *content_.png;
    }
    ReadBudget budget{Clock::now() + CLIP_READ_TIME_LIMIT};
    return read_png(targets(budget), limit, budget);
  });
}

ClipContent X11Clipboard::get(std::size_t text_limit, std::size_t png_limit, bool with_image) {
  return post_value<ClipContent>([this, text_limit, png_limit, with_image] {
    ClipContent c;
    if (owned()) {
      if (content_.text && !content_.text->empty()) {
        c.text = content_.text->substr(0, text_limit + 1);
      } else if (with_image && content_.png && content_.png->size() <= png_limit) {
        c.png = *content_.png;
      }
      return c;
    }
    ReadBudget budget{Clock::now() + CLIP_READ_TIME_LIMIT};
    const std::optional<std::vector<Atom>> offered = targets(budget);
    c.text = read_text(offered, text_limit, budget);
    // Empty text counts as no text, which leaves the image free to be read.
    if (c.text && c.text->empty()) c.text.reset();
    // An image is no answer while its owner's text is unknown.
    if (!c.text && with_image && !budget.failed) c.png = read_png(offered, png_limit, budget);
    // failed is reported only when the time ran out and nothing at all was read.
    if (budget.failed && !c.text && !c.png) c.failed = true;
    return c;
  });
}

std::uint64_t X11Clipboard::generation() {
  if (fixes_event_ < 0) return Clipboard::generation();
  return post_value<std::uint64_t>([this] {
    // Whatever the server did before this call is counted: its events are in by then.
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      dispatch(ev);
    }
    return generation_.load();
  });
}

bool X11Clipboard::set_text(std::string_view utf8) {
  Content c;
  c.text = std::string(utf8);
  return take_ownership(std::move(c));
}

bool X11Clipboard::set_png(Bytes png) {
  Content c;
  c.png = std::make_shared<const Bytes>(std::move(png));
  return take_ownership(std::move(c));
}

std::future<void> X11Clipboard::post(std::function<void()> fn) {
  // Wrapped in a shared_ptr because std::function needs a copyable callable and packaged_task is
  // move-only.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  std::future<void> done = task->get_future();
  {
    std::lock_guard lk(mu_);
    tasks_.push_back([task] { (*task)(); });
  }
  const char byte = 1;
  (void)!write(wake_write_, &byte, 1);
  return done;
}

// A read in progress gives up when it sees a write waiting.
bool X11Clipboard::take_ownership(Content c) {
  // Raised before posting, so a read running on the thread can see the waiting write.
  ++writes_waiting_;
  return post_value<bool>([this, &c] {
    --writes_waiting_;
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    // Ownership is read back, since another client's later claim would win.
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) return false;
    content_ = std::move(c);
    // Counted at once: a read right after this one must not take the old content's place.
    ++generation_;
    return true;
  });
}

bool X11Clipboard::owned() { return XGetSelectionOwner(dpy_, clipboard_) == win_; }

void X11Clipboard::loop() {
  while (!quit_) {
    try {
      turn();
    } catch (...) {
      // Out of memory while serving a request: that request is lost, the owner lives on.
    }
  }
}

// Runs the queued tasks, then the X events, then the cleanup of stalled transfers, then waits. The
// tasks are swapped out under the lock and run without it, so they can queue further tasks.
void X11Clipboard::turn() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
  if (quit_) return;
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    dispatch(ev);
  }
  drop_stalled_transfers();
  bool queued;
  {
    // A read may have taken the wake-up of a task that came while it waited.
    std::lock_guard lk(mu_);
    queued = !tasks_.empty();
  }
  pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
  // No wait when tasks are queued. With transfers outgoing, the wait is capped at 500 ms so
  // stalled ones get dropped; otherwise poll waits for X or the pipe.
  poll(fds, 2, queued ? 0 : outgoing_.empty() ? -1 : 500);
  if (fds[1].revents & POLLIN) {
    char buf[64];
    (void)!read(wake_read_, buf, sizeof buf);
  }
}

}  // namespace x11clip

std::unique_ptr<Clipboard> Clipboard::Create(std::string& error) {
  // Xlib needs this before any other call on a display used from more than one thread.
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    error = "cannot open the X display";
    return nullptr;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    XCloseDisplay(dpy);
    error = "cannot create the clipboard thread's wake-up pipe";
    return nullptr;
  }
  // When construction throws, the pipe and display are released here, since no clipboard object
  // owns them.
  try {
    return std::make_unique<x11clip::X11Clipboard>(dpy, fds[0], fds[1]);
  } catch (const std::exception& e) {
    x11::forget_display(dpy);
    close(fds[0]);
    close(fds[1]);
    XCloseDisplay(dpy);
    error = e.what();
    return nullptr;
  }
}

}  // namespace tovalin
